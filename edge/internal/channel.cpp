#include "edge/internal/channel.h"

#include <grpc/grpc_security.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <algorithm>
#include <array>

#include "edge/internal/ascii.h"
#include "edge/internal/base64url.h"
#include "edge/internal/env.h"
#include "edge/internal/netenv.h"
#include "edge/internal/split.h"
#include "edge/internal/url.h"
#include "edge/korvun.grpc.pb.h"

namespace edge::internal::channel {
namespace {

std::chrono::milliseconds gCallDeadline = std::chrono::seconds(60);

// gRPC drops a configured proxy for any host that ends with an entry of no_grpc_proxy
// (or, when unset, no_proxy), whatever decided the proxy.
std::string grpcBypassEntry(std::string_view host) {
  std::optional<std::string> list = env::lookup("no_grpc_proxy");
  if (!list) list = env::lookup("no_proxy");
  if (!list) return "";
  for (const std::string& entry : split(*list, ',')) {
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
               encodeBase64(url.value().user + ":" + url.value().password);
  }
  args.SetString("grpc.http_connect_headers", headers);
  return std::nullopt;
}

std::string hostOf(const std::string& target) {
  const auto colon = target.rfind(':');
  return colon == std::string::npos ? target : target.substr(0, colon);
}

// Verifies the edge controller's certificate chain against the current trust roots
// (netenv), the ones the HTTP client uses, for the host the channel dials. gRPC itself
// then reads no roots at all: handed PEM text, it would decode every root again for
// each channel. gRPC still refuses a server that selects no ALPN protocol ("h2").
class TrustRootsVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  TrustRootsVerifier(std::shared_ptr<X509_STORE> roots, std::string host)
      : roots_(std::move(roots)), host_(std::move(host)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* syncStatus) override {
    const grpc::string_ref chain = request->peer_cert_full_chain();
    const MaybeError error = netenv::verifyServerChain(
        roots_.get(), std::string_view(chain.data(), chain.size()), host_);
    *syncStatus = error ? grpc::Status(grpc::StatusCode::UNAUTHENTICATED, error->text())
                        : grpc::Status::OK;
    return true;  // decided synchronously
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::shared_ptr<X509_STORE> roots_;
  std::string host_;
};

// gRPC insists on root certificates of its own, and without them decodes the system's
// (GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, or every file of the certificate directory) for
// each channel. With its own verification turned off it never uses them for trust, so
// it gets this one: a self-signed certificate whose key was discarded when it was made.
constexpr const char* kPlaceholderRoot = R"(-----BEGIN CERTIFICATE-----
MIIBqzCCAVGgAwIBAgIUOVl54wvuMBGHbzY0bfs24EvYQ1YwCgYIKoZIzj0EAwIw
KjEoMCYGA1UEAwwfcGxhY2Vob2xkZXIsIHRydXN0ZWQgYnkgbm90aGluZzAgFw0y
NjEyMTUwNzMzMjdaGA8yMTI2MTEyMTA3MzMyN1owKjEoMCYGA1UEAwwfcGxhY2Vo
b2xkZXIsIHRydXN0ZWQgYnkgbm90aGluZzBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABPvhZtUw7tTz+zq7BQ1aEMhyH1a+gH1buv3s7yCq55bjAK63yREp1mARp0Nd
9ly9U3yEAPUXXEqD+aRwuyISkSGjUzBRMB0GA1UdDgQWBBRhl3Z4O09BBuh3/kdb
uYqhNtUnQzAfBgNVHSMEGDAWgBRhl3Z4O09BBuh3/kdbuYqhNtUnQzAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQD+YqM7az4qtwnGf2Ii80BcXnt9
UroB5YTtEeEOUpYf8AIgUwK+Dk9gzdrKgtZeyrhY+OrYVZeUMWS4Y5Hs+VwUMA8=
-----END CERTIFICATE-----
)";

std::shared_ptr<grpc::ChannelCredentials> tlsCredentials(std::shared_ptr<X509_STORE> roots,
                                                         const std::string& host) {
  grpc::experimental::TlsChannelCredentialsOptions tls;
  tls.set_certificate_provider(
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(kPlaceholderRoot));
  tls.watch_root_certs();
  tls.set_verify_server_certs(false);  // the verifier below does all of it
  tls.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<TrustRootsVerifier>(
          std::move(roots), host));
  return grpc::experimental::TlsCredentials(tls);
}

// "rpc error: code = <Name> desc = <message>" with the canonical code name.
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

// Hands the per-call credentials' metadata to gRPC before each call.
class MetadataPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit MetadataPlugin(std::unique_ptr<PerCallCredentials> credentials)
      : credentials_(std::move(credentials)) {}

  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>* metadata) override {
    for (auto& [key, value] : credentials_->GetRequestMetadata()) metadata->emplace(key, value);
    return grpc::Status::OK;
  }
  bool IsBlocking() const override { return false; }

 private:
  std::unique_ptr<PerCallCredentials> credentials_;
};

}  // namespace

struct EdgeCommanderClient::Channel {
  std::shared_ptr<grpc::Channel> channel;
};

EdgeCommanderClient::EdgeCommanderClient(std::unique_ptr<Channel> channel)
    : channel_(std::move(channel)) {}
EdgeCommanderClient::EdgeCommanderClient(EdgeCommanderClient&&) noexcept = default;
EdgeCommanderClient& EdgeCommanderClient::operator=(EdgeCommanderClient&&) noexcept = default;
EdgeCommanderClient::~EdgeCommanderClient() = default;

Result<EdgeCommanderClient> EdgeCommanderClient::open(
    const std::string& target, const std::string& userAgent,
    std::unique_ptr<PerCallCredentials> credentials) {
  const Result<netenv::TrustRoots> roots = netenv::trustRoots();
  if (!roots.ok()) return roots.error();
  const std::string host = hostOf(target);
  const grpc_security_level minimumSecurity = credentials->RequireTransportSecurity()
                                                  ? GRPC_PRIVACY_AND_INTEGRITY
                                                  : GRPC_SECURITY_NONE;
  const std::shared_ptr<grpc::ChannelCredentials> channelCredentials =
      grpc::CompositeChannelCredentials(
          tlsCredentials(roots.value().store, host),
          grpc::experimental::MetadataCredentialsFromPlugin(
              std::make_unique<MetadataPlugin>(std::move(credentials)), minimumSecurity));

  grpc::ChannelArguments args;
  args.SetUserAgentPrefix(userAgent);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  // Replies are taken uncompressed only: gRPC would inflate a compressed message whole
  // before it checks the 4 MiB limit, and a server may compress whatever the client
  // accepts. So the channel accepts identity only and decompresses nothing; a
  // compressed reply then fails the call (as a message that cannot be parsed).
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  const Result<std::string> proxy = netenv::proxyFor("https", host, 443);
  if (!proxy.ok()) return proxy.error();
  if (proxy.value().empty()) {
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  } else if (MaybeError error = useProxy(args, proxy.value(), host, userAgent)) {
    return *error;
  }
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, channelCredentials, args);
  if (!channel) return Error("cannot create a channel to " + target);
  return EdgeCommanderClient(std::make_unique<Channel>(Channel{std::move(channel)}));
}

Result<std::string> EdgeCommanderClient::getCredentials(
    const CredentialsRequestTexts& texts) const {
  korvun::CredentialsRequest request;
  request.set_client_request(texts.clientRequest);
  request.set_agent_assessment(texts.workloadAssessment);
  request.set_workload_assessment(texts.workloadAssessment);
  request.set_credentials_request(texts.credentialsRequest);

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + callDeadline());
  korvun::CredentialsResponse response;
  const grpc::Status status = korvun::EdgeCommander::NewStub(channel_->channel)
                                  ->GetCredentials(&context, request, &response);
  if (!status.ok()) return Error(rpcErrorText(status));
  return std::move(*response.mutable_credentials());
}

std::chrono::milliseconds callDeadline() { return gCallDeadline; }

void setCallDeadlineForTesting(std::chrono::milliseconds deadline) {
  gCallDeadline = deadline;
}

}  // namespace edge::internal::channel
