#include "testing/http_service.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/gzip.h"
#include "testing/net.h"
#include "testing/openssl_util.h"
#include "testing/wait.h"

namespace testsvc {
namespace {

using Responder = std::function<Reply(const RecordedRequest&)>;

constexpr auto kStartTimeout = std::chrono::seconds(10);
// Short, so that a client holding an idle connection open delays the destructor
// little: the HTTP library checks for shutdown only between requests.
constexpr time_t kKeepAliveSeconds = 1;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Entries the HTTP library adds to a request's headers that no client sent.
bool isLibraryPseudoHeader(const std::string& name) {
  static const std::array<std::string, 4> names = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                   "LOCAL_PORT"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

// --- TLS: certificate and ALPN ----------------------------------------------------

void freeOfferedProtocols(void*, void* offered, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(offered);
}

// Where each TLS connection keeps the protocols its client offered.
int offeredProtocolsIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeOfferedProtocols);
  openssl::check(index >= 0, "SSL_get_ex_new_index");
  return index;
}

// Records the client's offer (wire format: length-prefixed names) on the connection
// and selects http/1.1 when offered.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr std::string_view kHttp11 = "http/1.1";
  std::string offered;
  int result = SSL_TLSEXT_ERR_NOACK;
  for (unsigned int at = 0; at < inlen && at + 1 + in[at] <= inlen; at += 1 + in[at]) {
    const std::string_view protocol(reinterpret_cast<const char*>(in + at + 1), in[at]);
    offered += (offered.empty() ? "" : ",") + std::string(protocol);
    if (protocol == kHttp11 && result != SSL_TLSEXT_ERR_OK) {
      *out = in + at + 1;
      *outlen = in[at];
      result = SSL_TLSEXT_ERR_OK;
    }
  }
  const int index = offeredProtocolsIndex();
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, index));
  auto* kept = new std::string(std::move(offered));
  if (SSL_set_ex_data(ssl, index, kept) != 1) {
    delete kept;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return result;
}

std::string offeredProtocols(const SSL* ssl) {
  const auto* offered =
      static_cast<const std::string*>(SSL_get_ex_data(ssl, offeredProtocolsIndex()));
  return offered ? *offered : "";
}

// OpenSSL refuses TLS 1.1 at any security level above 0.
bool limitToTls11(SSL_CTX& context) {
  SSL_CTX_set_security_level(&context, 0);
  return SSL_CTX_set_min_proto_version(&context, TLS1_1_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(&context, TLS1_1_VERSION) == 1;
}

std::unique_ptr<httplib::Server> newServer(const std::optional<TestCa::Issued>& tls,
                                           bool onlyTls11) {
  if (!tls) return std::make_unique<httplib::Server>();
  // Parsed here, where failures can throw; the callback below only installs them.
  const openssl::CertificatePtr certificate = openssl::certificateFromPem(tls->certificatePem);
  const openssl::KeyPtr key = openssl::keyFromPem(tls->privateKeyPem);
  offeredProtocolsIndex();  // allocated where a failure can throw, not in the ALPN callback
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
    SSL_CTX_set_alpn_select_cb(&context, selectAlpn, nullptr);
    return (!onlyTls11 || limitToTls11(context)) &&
           SSL_CTX_use_certificate(&context, certificate.get()) == 1 &&
           SSL_CTX_use_PrivateKey(&context, key.get()) == 1 &&
           SSL_CTX_check_private_key(&context) == 1;
  });
  openssl::check(server->is_valid(), "setting up the TLS context");
  return server;
}

// --- Requests and replies -----------------------------------------------------------

RecordedRequest record(const httplib::Request& request) {
  RecordedRequest recorded{.method = request.method,
                           .target = request.target,
                           .version = request.version,
                           .body = request.body};
  for (const auto& [name, value] : request.headers) {
    if (!isLibraryPseudoHeader(name)) recorded.headers.emplace_back(name, value);
  }
  if (request.ssl != nullptr) {
    recorded.alpnOffered = offeredProtocols(request.ssl);
    recorded.tlsVersion = SSL_get_version(request.ssl);
  }
  return recorded;
}

Reply notFound(const RecordedRequest& request) {
  return Reply{.status = 404, .body = "no route for " + request.target + "\n"};
}

// Without a body: the HTTP library abandons a fixed-length body once the server is
// stopping, and this reply is only ever sent then.
Reply stoppingReply() { return Reply{.status = 503}; }

// A body with a known length bypasses the HTTP library's own compression, which would
// otherwise apply to any text reply whose client accepts gzip or brotli.
void setFixedLengthBody(httplib::Response& response, std::string body) {
  std::string contentType = response.get_header_value("Content-Type");
  response.headers.erase("Content-Type");
  const std::size_t length = body.size();
  auto content = std::make_shared<const std::string>(std::move(body));
  response.set_content_provider(length, contentType.empty() ? "text/plain" : contentType,
                                [content](std::size_t offset, std::size_t size,
                                          httplib::DataSink& sink) {
                                  return sink.write(content->data() + offset, size);
                                });
}

void applyReply(const Reply& reply, httplib::Response& response) {
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (reply.gzip) response.set_header("Content-Encoding", "gzip");
  std::string body = reply.gzip ? gzip(reply.body) : reply.body;
  if (!body.empty()) setFixedLengthBody(response, std::move(body));
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return "";
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const auto& entry) { return equalsIgnoringCase(entry.first, name); }));
}

struct HttpService::State {
  std::unique_ptr<httplib::Server> server;
  std::thread listener;

  mutable std::mutex mutex;
  std::condition_variable stopRequested;
  bool stopping = false;
  std::map<std::string, Responder, std::less<>> routes;
  std::vector<RecordedRequest> received;

  void handle(const httplib::Request& request, httplib::Response& response) {
    const RecordedRequest recorded = record(request);
    Reply reply = responderFor(recorded, request.path)(recorded);
    if (reply.delay.count() > 0 && !waitOut(reply.delay)) reply = stoppingReply();
    applyReply(reply, response);
  }

  // Keeps the request and returns its route's responder.
  Responder responderFor(const RecordedRequest& recorded, const std::string& path) {
    std::lock_guard lock(mutex);
    received.push_back(recorded);
    const auto route = routes.find(path);
    return route != routes.end() ? route->second : Responder(notFound);
  }

  // Whether `delay` passed without the service being stopped.
  bool waitOut(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    return !stopRequested.wait_for(lock, delay, [this] { return stopping; });
  }
};

HttpService::HttpService(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<HttpService> HttpService::start(Options options) {
  auto state = std::make_unique<State>();
  State* shared = state.get();
  state->server = newServer(options.tls, options.onlyTls11);
  httplib::Server& server = *state->server;
  const httplib::Server::Handler handler = [shared](const httplib::Request& request,
                                                    httplib::Response& response) {
    shared->handle(request, response);
  };
  server.Get(".*", handler).Post(".*", handler).Put(".*", handler);
  server.Patch(".*", handler).Delete(".*", handler).Options(".*", handler);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  // Replies go out in several writes; with Nagle's algorithm each later write would
  // wait for the client's delayed acknowledgement of the first (about 40 ms).
  server.set_tcp_nodelay(true);

  const std::string where = options.host + ":" + std::to_string(options.port);
  if (!server.bind_to_port(resolveAddress(options.host), options.port)) {
    throw std::runtime_error("HTTP service cannot listen on " + where);
  }
  state->listener = std::thread([&server] { server.listen_after_bind(); });
  // The destructor's stop() has no effect before the accept loop runs.
  if (!waitUntil([&server] { return server.is_running(); }, kStartTimeout)) {
    server.stop();
    state->listener.join();
    throw std::runtime_error("HTTP service on " + where + " did not start");
  }
  return std::unique_ptr<HttpService>(new HttpService(std::move(state)));
}

HttpService::~HttpService() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopRequested.notify_all();
  state_->server->stop();
  state_->listener.join();
}

void HttpService::route(std::string path, Reply reply) {
  route(std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpService::route(std::string path, std::function<Reply(const RecordedRequest&)> reply) {
  std::lock_guard lock(state_->mutex);
  state_->routes.insert_or_assign(std::move(path), std::move(reply));
}

std::vector<RecordedRequest> HttpService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

}  // namespace testsvc
