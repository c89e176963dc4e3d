#include "edge/korvun.h"

#include <cstdlib>
#include <optional>

#include "edge/split.h"

namespace edge {
namespace {

// The variable's value, or nothing when it is not set (set-but-empty is a value).
std::optional<std::string> lookupEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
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

Result<std::string> tenantId(std::string_view clientID) {
  std::vector<std::string> fields = split(clientID, ':');
  if (fields.size() < 3) return Error("invalid KORVUN_CLIENT_ID format");
  return std::move(fields[2]);
}

Result<EdgeSdkClientConfig> NewClientConfig(const std::string& clientID,
                                            const std::string& idToken,
                                            const std::string& version) {
  std::string effectiveClientID = clientID;
  if (effectiveClientID.empty()) {
    std::optional<std::string> fromEnv = lookupEnv("KORVUN_CLIENT_ID");
    if (!fromEnv) return Error("unable to authenticate to Korvun Cloud without Client ID");
    effectiveClientID = std::move(*fromEnv);
  }
  std::string stackDomain =
      lookupEnv("KORVUN_STACK_DOMAIN").value_or(std::string(kDefaultStackDomain));
  Result<std::string> tenant = tenantId(effectiveClientID);
  if (!tenant.ok()) return Error("invalid Korvun Client ID value");
  return EdgeSdkClientConfig(std::move(effectiveClientID), idToken, version,
                             std::move(tenant.value()), std::move(stackDomain));
}

Result<EdgeSdkClient> EdgeSdkClientConfig::Authenticate() const {
  EdgeSdkClient client(std::make_shared<EdgeSdkClientConfig>(*this));
  if (MaybeError error = client.updateIdentityToken()) return *error;
  Result<std::string> accessToken = client.getKorvunToken();
  if (!accessToken.ok()) return accessToken.error();
  client.korvunToken = std::move(accessToken.value());
  return client;
}

Result<CredentialMap> EdgeSdkClient::Credentials(const std::string&, std::uint16_t,
                                                 const std::string&) const {
  return Error("credential retrieval is not available in this build");
}

}  // namespace edge
