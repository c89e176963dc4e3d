#include "edge/internal/channel.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc_security.h>
#include <grpc/support/log.h>
#include <grpc/support/string_util.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "edge/internal/ascii.h"
#include "edge/internal/netenv.h"
#include "edge/internal/split.h"
#include "edge/internal/url.h"

namespace edge {
namespace {

std::chrono::milliseconds gCallDeadline = std::chrono::seconds(60);

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(length, 0)));
  return out;
}

// gRPC drops a configured proxy for any host that ends with an entry of no_grpc_proxy
// (or, when unset, no_proxy), whatever decided the proxy.
std::string grpcBypassEntry(std::string_view host) {
  const char* list = std::getenv("no_grpc_proxy");
  if (list == nullptr) list = std::getenv("no_proxy");
  if (list == nullptr) return "";
  for (const std::string& entry : split(list, ',')) {
    if (endsWithIgnoringCase(host, entry)) return entry.empty() ? "(an empty entry)" : entry;
  }
  return "";
}

// Sets up the CONNECT tunnel through `proxy` for `host`. The proxy's user name and
// password go out as our own Proxy-Authorization header, together with the user agent,
// since gRPC would replace the one with the other and mishandles escaped characters.
MaybeError useProxy(grpc::ChannelArguments& args, const std::string& proxy,
                    const std::string& host, const std::string& userAgent) {
  const std::string shown = withoutPassword(proxy);
  const Result<UrlParts> url = parseUrl(proxy);
  if (!url.ok()) return Error("invalid proxy address \"" + shown + "\"", url.error());
  if (url.value().scheme != "http") {
    return Error("proxy \"" + shown + "\": only http:// proxies can carry the edge " +
                 "controller connection, not " + url.value().scheme + "://");
  }
  if (const std::string entry = grpcBypassEntry(host); !entry.empty()) {
    return Error("proxy \"" + shown + "\" chosen for " + host +
                 " would be bypassed because of the no_proxy entry " + entry +
                 "; make NO_PROXY and no_proxy agree");
  }
  args.SetString(GRPC_ARG_HTTP_PROXY,
                 "http://" + url.value().host + ":" + std::to_string(url.value().port));
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 1);

  std::string headers = "User-Agent:" + userAgent;
  if (!url.value().user.empty()) {
    headers += "\nProxy-Authorization:Basic " +
               base64(url.value().user + ":" + url.value().password);
  }
  args.SetString("grpc.http_connect_headers", headers);
  return std::nullopt;
}

std::string hostOf(const std::string& target) {
  const auto colon = target.rfind(':');
  return colon == std::string::npos ? target : target.substr(0, colon);
}

// gRPC's process-wide defaults, set once before its first use:
// - its diagnostics (and protobuf's) would go to standard error, while the library
//   reports through its error values only;
// - its own default roots would come from reading every file of the system's
//   certificate directory at start-up; they are the process's trust roots instead;
// - host names are resolved by the system's resolver (getaddrinfo), as for HTTP,
//   unless GRPC_DNS_RESOLVER says otherwise.
void prepareGrpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function([](gpr_log_func_args*) {});
    google::protobuf::SetLogHandler(nullptr);
    grpc_set_ssl_roots_override_callback([](char** pem) {
      const Result<netenv::TrustRoots>& roots = netenv::trustRoots();
      if (!roots.ok()) return GRPC_SSL_ROOTS_OVERRIDE_FAIL_PERMANENTLY;
      *pem = gpr_strdup(roots.value().pem.c_str());
      return GRPC_SSL_ROOTS_OVERRIDE_OK;
    });
    setenv("GRPC_DNS_RESOLVER", "native", 0);
  });
}

}  // namespace

std::map<std::string, std::string> tokenAuth::GetRequestMetadata() const {
  return {{"authorization", "Bearer " + token}};
}

grpc::Status tokenAuth::GetMetadata(grpc::string_ref, grpc::string_ref,
                                    const grpc::AuthContext&,
                                    std::multimap<grpc::string, grpc::string>* metadata) {
  for (auto& [key, value] : GetRequestMetadata()) metadata->emplace(key, value);
  return grpc::Status::OK;
}

namespace channel {

Result<std::shared_ptr<grpc::Channel>> open(const std::string& target,
                                            const std::string& accessToken,
                                            const std::string& version) {
  prepareGrpc();
  const Result<netenv::TrustRoots>& roots = netenv::trustRoots();
  if (!roots.ok()) return roots.error();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = roots.value().pem;
  auto auth = std::make_unique<tokenAuth>(accessToken);
  const std::shared_ptr<grpc::ChannelCredentials> credentials =
      grpc::CompositeChannelCredentials(grpc::SslCredentials(tls),
                                        grpc::MetadataCredentialsFromPlugin(std::move(auth)));

  const std::string userAgent = "KorvunEdgeSdk/" + version;
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(userAgent);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  const std::string host = hostOf(target);
  const Result<std::string> proxy = netenv::proxyFor("https", host, 443);
  if (!proxy.ok()) return proxy.error();
  if (proxy.value().empty()) {
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  } else if (MaybeError error = useProxy(args, proxy.value(), host, userAgent)) {
    return *error;
  }
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, credentials, args);
  if (!channel) return Error("cannot create a channel to " + target);
  return channel;
}

std::chrono::milliseconds callDeadline() { return gCallDeadline; }

void setCallDeadlineForTesting(std::chrono::milliseconds deadline) {
  gCallDeadline = deadline;
}

std::string rpcErrorText(const grpc::Status& status) {
  static constexpr std::array<const char*, 17> kCodeNames{
      "OK",           "Canceled",          "Unknown",         "InvalidArgument",
      "DeadlineExceeded", "NotFound",      "AlreadyExists",   "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",   "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",     "DataLoss",
      "Unauthenticated"};
  const auto code = static_cast<std::size_t>(status.error_code());
  const std::string name =
      code < kCodeNames.size() ? kCodeNames[code] : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + status.error_message();
}

}  // namespace channel
}  // namespace edge
