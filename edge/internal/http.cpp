#include "edge/internal/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "edge/internal/ascii.h"
#include "edge/internal/netenv.h"
#include "edge/internal/reply_body.h"
#include "edge/internal/url.h"

namespace edge::http {
namespace {

using Clock = std::chrono::steady_clock;

Limits gLimits;
constexpr int kMaxRequestsPerChain = 10;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string formatDuration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// --- URLs ----------------------------------------------------------------------------

// Only http and https URLs may be requested, also where a redirect leads.
Result<UrlParts> parseHttpUrl(const std::string& text) {
  Result<UrlParts> parts = parseUrl(text);
  if (parts.ok() && parts.value().scheme != "http" && parts.value().scheme != "https") {
    return Error("unsupported protocol scheme \"" + parts.value().scheme + "\"");
  }
  return parts;
}

// Whether "Authorization" may go to `next`: only over the scheme and port of the
// chain's first request, to its host or a subdomain of it.
bool keepsAuthorization(const UrlParts& next, const UrlParts& first) {
  return next.scheme == first.scheme && next.port == first.port &&
         (next.host == first.host || next.host.ends_with("." + first.host));
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Why the redirect from `current` to `next` (at `nextUrl`) may not be followed: a
// request that went out encrypted never goes on in the clear, and a request body (a
// 307 or 308 repeats it) never goes to an origin other than the first request's.
MaybeError refuseRedirect(const UrlParts& current, const UrlParts& next,
                          const std::string& nextUrl, const UrlParts& first,
                          bool repeatsBody) {
  if (current.scheme == "https" && next.scheme == "http") {
    return Error("refusing to follow a redirect from https to http: \"" +
                 withoutPassword(nextUrl) + "\"");
  }
  if (repeatsBody && !sameOrigin(next, first)) {
    return Error("refusing to send the request body to another origin: \"" +
                 withoutPassword(nextUrl) + "\"");
  }
  return std::nullopt;
}

// --- one request of a chain ------------------------------------------------------------

// Control characters would let a value smuggle in further headers.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

struct Hop {
  std::string method;
  std::string url;
  std::string body;
  bool sendBody = false;
};

// What the callbacks of one transfer collect.
struct Transfer {
  CURL* curl = nullptr;
  X509_STORE* roots = nullptr;
  Clock::time_point deadline;
  std::optional<Clock::time_point> handshakeStarted;  // this request's TLS handshake
  std::string contentEncoding;
  std::optional<ReplyBody> body;  // from the end of the final reply's headers on
  std::string location;
  std::string reason;
  bool headersComplete = false;
  std::string abortText;
};

// Takes the body as received: libcurl removes the transfer framing and leaves any
// Content-Encoding to ReplyBody, which bounds the body as it grows.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->body) transfer->body.emplace(transfer->contentEncoding);
  if (MaybeError error = transfer->body->add(std::string_view(data, size * count))) {
    transfer->abortText = error->text();
    return 0;  // ends the transfer
  }
  return size * count;
}

// The reason phrase of a status line such as "HTTP/1.1 401 Unauthorized\r\n": what
// follows the code, cut at the first character that is not printable ASCII.
std::string reasonPhrase(std::string_view statusLine) {
  constexpr std::size_t kMaxLength = 64;
  const auto codeStart = statusLine.find(' ');
  if (codeStart == std::string_view::npos) return "";
  const auto reasonStart = statusLine.find(' ', codeStart + 1);
  if (reasonStart == std::string_view::npos) return "";
  std::string reason;
  for (const char c : statusLine.substr(reasonStart + 1)) {
    if (c < 0x20 || c > 0x7E || reason.size() == kMaxLength) break;
    reason += c;
  }
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  return reason;
}

// For replies whose status line carries no phrase, as over HTTP/2.
std::string standardReasonPhrase(long status) {
  static const std::map<long, std::string> phrases = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  const auto found = phrases.find(status);
  return found == phrases.end() ? "" : found->second;
}

// A header line's value without the blanks around it and the line end.
std::string headerValue(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string()
                                          : std::string(value.substr(first, last - first + 1));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->reason = reasonPhrase(line);
    transfer->location.clear();
    transfer->contentEncoding.clear();
    transfer->headersComplete = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    transfer->headersComplete = status >= 200;
    if (transfer->headersComplete) transfer->body.emplace(transfer->contentEncoding);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    if (equalsIgnoringCase(name, "Location")) {
      transfer->location = headerValue(line.substr(colon + 1));
    } else if (equalsIgnoringCase(name, "Content-Encoding")) {
      transfer->contentEncoding = headerValue(line.substr(colon + 1));
    }
  }
  return size * count;
}

// Enforces the TLS handshake limit and the limit of the whole exchange; libcurl calls
// it about once a second and whenever data moves.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  curl_off_t handshaken = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (transfer->handshakeStarted && handshaken == 0 &&
      now - *transfer->handshakeStarted > gLimits.tlsHandshake) {
    transfer->abortText = "TLS handshake timeout";
    return 1;
  }
  if (now >= transfer->deadline) {
    transfer->abortText = "gave up after " + formatDuration(gLimits.exchange) +
                          " without a complete reply";
    return 1;
  }
  return 0;
}

bool hasDnsOrIpSubjectAltName(X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    found = type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// libcurl matches the host name itself, and against the certificate's Common Name when
// the certificate has no DNS or IP subjectAltName. The handshake refuses such a
// certificate first, so that only subjectAltName ever names a server.
int verifyCertificate(X509_STORE_CTX* context, void*) {
  if (X509_verify_cert(context) != 1) return 0;
  if (hasDnsOrIpSubjectAltName(X509_STORE_CTX_get0_cert(context))) return 1;
  X509_STORE_CTX_set_error(context, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// Called as a TLS handshake is about to start. Verification uses exactly the
// process's trust roots (netenv), never libcurl's built-in bundle.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->handshakeStarted = Clock::now();
  if (X509_STORE_up_ref(transfer->roots) != 1) return CURLE_SSL_CERTPROBLEM;
  auto* context = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set_cert_store(context, transfer->roots);
  SSL_CTX_set_cert_verify_callback(context, verifyCertificate, nullptr);
  return CURLE_OK;
}

// Only http and https may be spoken. CURLOPT_PROTOCOLS_STR came with libcurl 7.85; an
// older one (Ubuntu 22.04 has 7.81) answers CURLE_UNKNOWN_OPTION and takes the bit mask
// that option replaced. Every other option used here is in libcurl 7.61 or older.
void allowHttpOnly(CURL* curl) {
  if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_UNKNOWN_OPTION) {
    return;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
}

// Options that stay the same for every request of a chain.
void setChainOptions(CURL* curl, const ClientConfig& config, Transfer& transfer,
                     char* errorBuffer) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  allowHttpOnly(curl);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   config.http11Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                       static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  for (const CURLoption option :
       {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
    curl_easy_setopt(curl, option, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // ReplyBody decodes, bounded
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(gLimits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
}

// "Accept" and "Expect" are libcurl's own additions; listing them empty removes them.
Result<CurlPtr<curl_slist>> headerList(const std::vector<Header>& headers,
                                       bool stripAuthorization) {
  curl_slist* list = nullptr;
  const auto append = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer != nullptr) list = longer;
    return longer != nullptr;
  };
  bool ok = append("Accept:") && append("Expect:");
  for (const Header& header : headers) {
    if (!ok) break;
    if (stripAuthorization && equalsIgnoringCase(header.name, "Authorization")) continue;
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  CurlPtr<curl_slist> owned(list);
  if (!ok) return Error("out of memory");
  return owned;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const Header& h) { return equalsIgnoringCase(h.name, name); });
}

std::string defaultUserAgent() {
  return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string operationName(std::string_view method) {
  std::string name = toLowerAscii(method);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

struct HopResult {
  Response response;
  std::string location;
  std::string redirectUrl;  // the Location resolved against the request's URL
};

// Sends one request of a chain; a failure before the reply's headers are complete is
// an error, a later one is the response's bodyError.
Result<HopResult> perform(CURL* curl, Transfer& transfer, const char* errorBuffer,
                          const Hop& hop, const std::vector<Header>& headers,
                          bool stripAuthorization, const ClientConfig& config) {
  Result<UrlParts> parts = parseHttpUrl(hop.url);
  if (!parts.ok()) return parts.error();
  std::string proxy;
  if (config.proxyFromEnvironment) {
    Result<std::string> chosen =
        netenv::proxyFor(parts.value().scheme, parts.value().host, parts.value().port);
    if (!chosen.ok()) return chosen.error();
    proxy = std::move(chosen.value());
  }
  // libcurl would quote a proxy it cannot read, password and all.
  if (!proxy.empty()) {
    if (Result<UrlParts> proxyParts = parseUrl(proxy); !proxyParts.ok()) {
      return Error("invalid proxy address \"" + withoutPassword(proxy) + "\"",
                   proxyParts.error());
    }
  }
  Result<CurlPtr<curl_slist>> list = headerList(headers, stripAuthorization);
  if (!list.ok()) return list.error();

  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.value().get());
  if (hop.sendBody) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(hop.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                   hop.method == (hop.sendBody ? "POST" : "GET") ? nullptr : hop.method.c_str());

  transfer.body.reset();
  transfer.contentEncoding.clear();
  transfer.location.clear();
  transfer.reason.clear();
  transfer.headersComplete = false;
  transfer.abortText.clear();
  transfer.handshakeStarted.reset();
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  HopResult result;
  std::string cause;
  if (code == CURLE_OK && transfer.body) {
    if (MaybeError incomplete = transfer.body->finish()) {
      result.response.bodyError = std::move(incomplete);
    }
  }
  if (code != CURLE_OK) {
    cause = !transfer.abortText.empty() ? transfer.abortText
            : errorBuffer[0] != '\0'    ? std::string(errorBuffer)
                                        : std::string(curl_easy_strerror(code));
    cause = withoutPasswordOf(withoutPasswordOf(std::move(cause), proxy), hop.url);
    if (!transfer.headersComplete) return Error(cause);
    result.response.bodyError = Error(cause);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.response.status);
  result.response.reason = transfer.reason.empty() ? standardReasonPhrase(result.response.status)
                                                   : std::move(transfer.reason);
  if (transfer.body) result.response.body = std::move(*transfer.body).take();
  result.location = std::move(transfer.location);
  char* redirectUrl = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirectUrl);
  if (redirectUrl != nullptr) result.redirectUrl = redirectUrl;
  return result;
}

}  // namespace

Result<Request> Request::create(std::string method, std::string url, std::string body) {
  if (Result<UrlParts> parts = parseHttpUrl(url); !parts.ok()) {
    return Error("parse \"" + withoutPassword(url) + "\"", parts.error());
  }
  return Request(std::move(method), std::move(url), std::move(body));
}

void Request::setHeader(std::string name, std::string value) {
  for (Header& header : headers_) {
    if (equalsIgnoringCase(header.name, name)) {
      header = {std::move(name), std::move(value)};
      return;
    }
  }
  headers_.push_back({std::move(name), std::move(value)});
}

Result<Response> send(const Request& request, const ClientConfig& config) {
  const std::string operation = operationName(request.method());
  Hop hop{request.method(), request.url(), request.body(), request.method() != "GET"};
  const auto fail = [&](const Error& cause) {
    return Error(operation + " \"" + withoutPassword(hop.url) + "\"", cause);
  };

  for (const Header& header : request.headers()) {
    if (!isValidHeaderValue(header.value)) {
      return fail(Error("invalid header field value for \"" + header.name + "\""));
    }
  }
  const Result<netenv::TrustRoots>& roots = netenv::trustRoots();
  if (!roots.ok()) return fail(roots.error());

  initCurlOnce();
  CurlPtr<CURL> curl(curl_easy_init());
  if (!curl) return fail(Error("cannot initialise libcurl"));
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.roots = roots.value().store.get();
  transfer.deadline = Clock::now() + gLimits.exchange;
  setChainOptions(curl.get(), config, transfer, errorBuffer);
  std::vector<Header> headers = request.headers();
  if (!hasHeader(headers, "User-Agent")) headers.push_back({"User-Agent", defaultUserAgent()});

  const Result<UrlParts> first = parseHttpUrl(hop.url);
  if (!first.ok()) return fail(first.error());
  UrlParts current = first.value();
  bool stripAuthorization = false;
  for (int requests = 1;; ++requests) {
    errorBuffer[0] = '\0';
    Result<HopResult> result = perform(curl.get(), transfer, errorBuffer, hop, headers,
                                       stripAuthorization, config);
    if (!result.ok()) return fail(result.error());
    HopResult& reply = result.value();
    if (!isRedirect(reply.response.status) || reply.location.empty()) {
      return std::move(reply.response);
    }
    if (reply.redirectUrl.empty()) {
      return fail(Error("failed to parse Location header \"" +
                        withoutPassword(reply.location) + "\""));
    }
    const bool repeatsRequest = reply.response.status == 307 || reply.response.status == 308;
    Result<UrlParts> next = parseHttpUrl(reply.redirectUrl);
    if (next.ok()) {
      if (MaybeError refused = refuseRedirect(current, next.value(), reply.redirectUrl,
                                              first.value(), repeatsRequest && hop.sendBody)) {
        return fail(*refused);
      }
    }
    hop.url = reply.redirectUrl;
    if (requests == kMaxRequestsPerChain) return fail(Error("stopped after 10 redirects"));
    if (!next.ok()) return fail(next.error());
    current = std::move(next.value());
    if (!keepsAuthorization(current, first.value())) stripAuthorization = true;
    if (!repeatsRequest) hop = {"GET", hop.url, "", false};
  }
}

std::string statusText(const Response& response) {
  const std::string code = std::to_string(response.status);
  return response.reason.empty() ? code : code + " " + response.reason;
}

void setLimitsForTesting(const Limits& limits) { gLimits = limits; }

}  // namespace edge::http
