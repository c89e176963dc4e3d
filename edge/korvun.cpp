#include "edge/korvun.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "common/escape.h"
#include "common/utf8.h"
#include "edge/authenticate.h"
#include "edge/internal/channel.h"
#include "edge/internal/documents.h"
#include "edge/internal/env.h"
#include "edge/internal/korvun_internal.h"
#include "edge/internal/limits.h"
#include "edge/internal/one_line.h"
#include "edge/internal/split.h"

namespace edge {

const std::string_view internal::kDefaultStackDomain = KORVUN_DEFAULT_STACK_DOMAIN;

namespace {

// The per-call credentials of the call to the edge controller: it carries the access
// token as a bearer token, an empty token included, and only over TLS.
class tokenAuth final : public internal::channel::PerCallCredentials {
 public:
  explicit tokenAuth(std::string token) : token(std::move(token)) {}

  std::map<std::string, std::string> GetRequestMetadata() const override {
    return {{"authorization", "Bearer " + token}};
  }
  bool RequireTransportSecurity() const override { return true; }

 private:
  std::string token;
};

// Why `text` cannot be part of the host name in a URL: `"<text>" holds "<c>"` for
// its first character that would change the URL's structure ("@" turns what precedes
// it into a user name; "/", "?", "#" and ":" end the host name; "[", "]", "\\" and
// "%" are address or escape syntax), or nothing when there is none. Blanks and
// control characters belong in no host name either.
std::optional<std::string> hostPartRefusal(std::string_view text) {
  constexpr std::string_view kUrlSyntax = "@/?#:[]\\%";
  for (std::size_t pos = 0; pos < text.size();) {
    const internal::utf8::Decoded decoded = internal::utf8::decode(text, pos);
    const char32_t c = decoded.codePoint;
    if (decoded.valid && (c == ' ' || internal::escape::isControl(c) ||
                          (c < 0x80 && kUrlSyntax.find(char(c)) != std::string_view::npos))) {
      return internal::quoted(text) + " holds " +
             internal::quoted(text.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  return std::nullopt;
}

// `call`'s result, or what it threw beneath as an error, so that nothing thrown
// (running out of memory, for one) crosses the library's boundary; the error passes
// through oneLine.
template <typename Call>
auto guarded(Call call) -> decltype(call()) {
  try {
    return internal::oneLine(call());
  } catch (const std::exception& thrown) {  // the standard library's, Boost's and protobuf's
    return internal::oneLine(Error(thrown.what()));
  }
}

}  // namespace

EdgeSdkClientConfig::EdgeSdkClientConfig(std::string clientID, std::string idToken,
                                         std::string version, std::string tenant,
                                         std::string stackDomain)
    : clientID(std::move(clientID)),
      idToken(std::move(idToken)),
      version(std::move(version)),
      tenant(std::move(tenant)),
      stackDomain(std::move(stackDomain)) {}

std::string EdgeSdkClientConfig::EdgeControllerHostPort() const {
  return tenant + ".ec." + stackDomain + ":443";
}

std::string EdgeSdkClientConfig::IdPHost() const { return tenant + ".id." + stackDomain; }

Result<std::string> internal::tenantId(std::string_view clientID) {
  std::optional<std::string> tenant = internal::clientIdField(clientID, 2);
  if (!tenant) return Error("invalid KORVUN_CLIENT_ID format");
  return std::move(*tenant);
}

Result<EdgeSdkClientConfig> NewClientConfig(const std::string& clientID, const std::string& idToken,
                                            const std::string& version) {
  return guarded([&]() -> Result<EdgeSdkClientConfig> {
    std::string effectiveClientID = clientID;
    if (effectiveClientID.empty()) {
      std::optional<std::string> fromEnv = internal::env::lookup("KORVUN_CLIENT_ID");
      if (!fromEnv) return Error("unable to authenticate to Korvun Cloud without Client ID");
      effectiveClientID = std::move(*fromEnv);
    }
    Result<std::string> tenant = internal::tenantId(effectiveClientID);
    if (!tenant.ok()) return Error("invalid Korvun Client ID value");
    if (std::optional<std::string> refusal = hostPartRefusal(tenant.value())) {
      return Error("invalid Korvun Client ID value: the tenant " + *refusal);
    }
    std::string stackDomain = internal::env::lookup("KORVUN_STACK_DOMAIN")
                                  .value_or(std::string(internal::kDefaultStackDomain));
    if (std::optional<std::string> refusal = hostPartRefusal(stackDomain)) {
      return Error("invalid KORVUN_STACK_DOMAIN value: " + *refusal);
    }
    return EdgeSdkClientConfig(std::move(effectiveClientID), idToken, version,
                               std::move(tenant.value()), std::move(stackDomain));
  });
}

Result<EdgeSdkClient> EdgeSdkClientConfig::Authenticate() const {
  return guarded([this] { return authenticate({}); });
}

Result<EdgeSdkClient> EdgeSdkClientConfig::authenticate(
    const internal::limits::Budgets& budgets) const {
  EdgeSdkClient client(std::make_shared<EdgeSdkClientConfig>(*this));
  if (MaybeError error = client.updateIdentityToken(budgets)) return *error;
  Result<std::string> accessToken = client.getKorvunToken(budgets);
  if (!accessToken.ok()) return accessToken.error();
  client.korvunToken = std::move(accessToken.value());
  return client;
}

Result<std::string> EdgeSdkClient::workloadAssessment() const {
  const Result<internal::IdentityType> identityType =
      internal::lookUpIdentityType(config->ClientID(), "invalid korvun client id");
  if (!identityType.ok()) return identityType.error();

  internal::WorkloadAssessment assessment;
  assessment.Version = "1.0.0";
  (assessment.*identityType.value().assessmentMember).IdentityToken = oidcToken;
  // Unset and empty alike leave the resource set out.
  assessment.OS.Environment.ResourceSet = internal::env::value("KORVUN_RESOURCE_SET_ID");
  return internal::writeWorkloadAssessment(assessment);
}

Result<CredentialMap> EdgeSdkClient::Credentials(const std::string& host, std::uint16_t port,
                                                 const std::string& credentialNames) const {
  return guarded([&] { return credentials(host, port, credentialNames, {}); });
}

Result<CredentialMap> EdgeSdkClient::credentials(const std::string& host, std::uint16_t port,
                                                 const std::string& credentialNames,
                                                 const internal::limits::Budgets& budgets) const {
  Result<std::string> assessment = workloadAssessment();
  if (!assessment.ok()) return assessment.error();
  const tokenAuth bearer(korvunToken);
  const Result<std::string> reply = internal::channel::getCredentials(
      config->EdgeControllerHostPort(), {"KorvunEdgeSdk/" + config->Version(), bearer},
      {internal::writeClientRequest({"1.0.0", {host, port, "TCP"}}), std::move(assessment.value()),
       internal::writeCredentialsRequested({"1.0.0", "", internal::split(credentialNames, ',')})},
      budgets);
  if (!reply.ok()) return reply.error();
  Result<internal::WorkloadCredentials> credentials =
      internal::readWorkloadCredentials(reply.value());
  if (!credentials.ok()) {
    return Error("unreadable credentials document from the edge controller", credentials.error());
  }
  CredentialMap result;
  for (internal::WorkloadCredential& credential : credentials.value().Credentials) {
    result.insert_or_assign(std::move(credential.Name), std::move(credential.Value));
  }
  return result;
}

}  // namespace edge
