#include "edge/internal/channel.h"

#include <google/protobuf/unknown_field_set.h>
#include <nghttp2/nghttp2ver.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "common/utf8.h"
#include "edge/internal/ascii.h"
#include "edge/internal/env.h"
#include "edge/internal/limits.h"
#include "edge/internal/rpc_call.h"
#include "edge/internal/split.h"
#include "edge/internal/tls.h"
#include "edge/internal/transport.h"
#include "edge/internal/trust_roots.h"
#include "edge/internal/url.h"
#include "edge/korvun.pb.h"

namespace edge::internal::channel {
namespace {

namespace asio = boost::asio;
using rpc_call::Code;
using transport::Clock;
using transport::Deadline;

std::chrono::milliseconds gCallDeadline = limits::kCallDeadline;

// HTTP/2 only, offered by ALPN; for TLS 1.2 the AEAD suites with forward secrecy,
// ECDSA and RSA: 0xC02B, 0xC02C, 0xC02F, 0xC030, 0xCCA9, 0xCCA8. TLS 1.3 keeps
// OpenSSL's suites.
constexpr tls::Offer kTlsOffer{"\x02h2",
                               "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                               "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
                               "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"};

constexpr const char* kGetCredentialsPath = "/korvun.EdgeCommander/GetCredentials";

// The HTTP/2 layer's product token, after the caller's user agent.
constexpr const char* kTransportProduct = "nghttp2/" NGHTTP2_VERSION;

Error rpcError(Code code, std::string message) {
  return Error(rpc_call::rpcErrorText(rpc_call::status(code, std::move(message))));
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded decoded = utf8::decode(text, i);
    if (!decoded.valid) return false;
    i += decoded.length;
  }
  return true;
}

// A CredentialsResponse as gRPC decodes it, its text field holding UTF-8 only. The
// field is checked before the message decodes it, since a failed check there would
// be reported on protobuf's log.
Result<std::string> credentialsFrom(const std::string& message) {
  const Error undecodable = rpcError(Code::kUnimplemented, "No message returned for unary request");
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(message)) return undecodable;
  for (int i = 0; i < fields.field_count(); ++i) {
    const google::protobuf::UnknownField& field = fields.field(i);
    if (field.number() == korvun::CredentialsResponse::kCredentialsFieldNumber &&
        field.type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED &&
        !isValidUtf8(field.length_delimited())) {
      return undecodable;
    }
  }
  korvun::CredentialsResponse response;
  if (!response.ParseFromString(message)) return undecodable;
  return std::move(*response.mutable_credentials());
}

// The entry of no_grpc_proxy (or, when unset, no_proxy) that ends with `host`, if any.
// Earlier releases dropped a proxy for such a host whatever else decided it; a setting
// that relies on that is refused rather than followed another way without notice.
std::string bypassEntry(std::string_view host) {
  std::optional<std::string> list = env::lookup("no_grpc_proxy");
  if (!list) list = env::lookup("no_proxy");
  if (!list) return "";
  for (const std::string& entry : split(*list, ',')) {
    if (endsWithIgnoringCase(host, entry)) return entry.empty() ? "(an empty entry)" : entry;
  }
  return "";
}

// The proxy for the channel's host, from the same rules as every request's, if any.
Result<std::optional<transport::Proxy>> proxyFor(const UrlParts& target) {
  Result<std::optional<transport::Proxy>> proxy =
      transport::proxyFor(target, "only http:// proxies can carry the edge controller connection");
  if (!proxy.ok() || !proxy.value()) return proxy;
  if (const std::string entry = bypassEntry(target.host); !entry.empty()) {
    return Error("proxy \"" + proxy.value()->shown + "\" chosen for " + target.host +
                 " would be bypassed because of the no_proxy entry " + entry +
                 "; make NO_PROXY and no_proxy agree");
  }
  return proxy;
}

}  // namespace

struct EdgeCommanderClient::Channel {
  UrlParts target;  // https://host:port
  std::string authority;
  std::string userAgent;
  std::unique_ptr<PerCallCredentials> credentials;
  std::optional<transport::Proxy> proxy;
  mutable asio::ssl::context tls;  // shared by the calls of the channel

  // TCP, the tunnel and TLS, each failure in words; nothing when connected.
  MaybeError connect(transport::Link& link, tls::Stream& stream, const Deadline& connectBy) const {
    const UrlParts& peer = proxy ? proxy->url : target;
    if (MaybeError error = transport::connectTo(link, peer.host, peer.port, connectBy)) {
      return error;
    }
    if (proxy) {
      if (MaybeError error = transport::openTunnel(link, *proxy, authority, userAgent, connectBy)) {
        return error;
      }
    }
    if (MaybeError error = tls::handshake(link, stream, target.host, connectBy)) {
      return error;
    }
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
    if (std::string_view(reinterpret_cast<const char*>(protocol), length) != "h2") {
      return Error("TLS handshake with " + target.host +
                   " failed: the server selected no application protocol, h2 offered");
    }
    return std::nullopt;
  }

  // Runs `call` on the connection until it has its outcome or the deadline passes.
  static MaybeError exchange(transport::Link& link, tls::Stream& stream, rpc_call::UnaryCall& call,
                             const Deadline& callEnd) {
    std::array<char, 16384> buffer;
    while (!call.finished()) {
      const std::string output = call.output();
      transport::Outcome outcome;
      if (!output.empty()) {
        outcome = link.await(callEnd, [&](auto done) {
          asio::async_write(stream, asio::buffer(output), done);
        });
      }
      if (call.finished()) break;
      std::size_t received = 0;
      if (!outcome.timedOut && !outcome.error) {
        outcome = link.await(callEnd, [&](auto done) {
          stream.async_read_some(asio::buffer(buffer),
                                 [&received, done](boost::system::error_code error,
                                                   std::size_t bytes) mutable {
                                   received = bytes;
                                   done(error);
                                 });
        });
      }
      if (outcome.timedOut) return rpcError(Code::kDeadlineExceeded, "Deadline Exceeded");
      call.input(std::string_view(buffer.data(), received));
      if (outcome.error) call.connectionEnded(transport::describe(outcome.error));
    }
    return std::nullopt;
  }

  Result<std::string> call(const std::string& message) const {
    std::vector<std::pair<std::string, std::string>> metadata;
    for (auto& [name, value] : credentials->GetRequestMetadata())
      metadata.emplace_back(name, value);
    Result<std::unique_ptr<rpc_call::UnaryCall>> call = rpc_call::UnaryCall::start(
        {authority, kGetCredentialsPath, userAgent + " " + kTransportProduct, metadata, message});
    if (!call.ok()) return call.error();

    const Deadline callEnd{Clock::now() + callDeadline(), "Deadline Exceeded"};
    const Deadline connectBy =
        transport::earlier({Clock::now() + limits::kCallConnect,
                            "no connection to " + authority + " within " +
                                transport::formatDuration(limits::kCallConnect)},
                           callEnd);
    transport::Link link;
    tls::Stream stream(link.socket(), tls);
    if (MaybeError error = connect(link, stream, connectBy)) {
      if (Clock::now() >= callEnd.at) return rpcError(Code::kDeadlineExceeded, "Deadline Exceeded");
      return rpcError(Code::kUnavailable, error->text());
    }
    if (MaybeError error = exchange(link, stream, *call.value(), callEnd)) return *error;
    return call.value()->outcome();
  }
};

EdgeCommanderClient::EdgeCommanderClient(std::unique_ptr<Channel> channel)
    : channel_(std::move(channel)) {}
EdgeCommanderClient::EdgeCommanderClient(EdgeCommanderClient&&) noexcept = default;
EdgeCommanderClient& EdgeCommanderClient::operator=(EdgeCommanderClient&&) noexcept = default;
EdgeCommanderClient::~EdgeCommanderClient() = default;

Result<EdgeCommanderClient> EdgeCommanderClient::open(
    const std::string& target, const std::string& userAgent,
    std::unique_ptr<PerCallCredentials> credentials) {
  Result<UrlParts> url = parseUrl("https://" + target);
  if (!url.ok()) return Error("invalid edge controller address \"" + target + "\"", url.error());
  const Result<trust_roots::TrustRoots> roots = trust_roots::trustRoots();
  if (!roots.ok()) return roots.error();
  Result<std::optional<transport::Proxy>> proxy = proxyFor(url.value());
  if (!proxy.ok()) return proxy.error();
  Result<SSL_CTX*> context = tls::newContext(roots.value().store.get(), kTlsOffer);
  if (!context.ok()) return context.error();
  return EdgeCommanderClient(std::unique_ptr<Channel>(
      new Channel{std::move(url.value()), target, userAgent, std::move(credentials),
                  std::move(proxy.value()), asio::ssl::context(context.value())}));
}

Result<std::string> EdgeCommanderClient::getCredentials(
    const CredentialsRequestTexts& texts) const {
  korvun::CredentialsRequest request;
  request.set_client_request(texts.clientRequest);
  request.set_agent_assessment(texts.workloadAssessment);
  request.set_workload_assessment(texts.workloadAssessment);
  request.set_credentials_request(texts.credentialsRequest);
  Result<std::string> reply = channel_->call(request.SerializeAsString());
  if (!reply.ok()) return reply.error();
  return credentialsFrom(reply.value());
}

std::chrono::milliseconds callDeadline() { return gCallDeadline; }

void setCallDeadlineForTesting(std::chrono::milliseconds deadline) { gCallDeadline = deadline; }

}  // namespace edge::internal::channel
