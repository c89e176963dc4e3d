#include "edge/korvun.h"

#include <cstdlib>
#include <optional>

#include "edge/internal/channel.h"
#include "edge/internal/documents.h"
#include "edge/korvun.grpc.pb.h"
#include "edge/internal/split.h"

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

Result<CredentialMap> EdgeSdkClient::Credentials(const std::string& host, std::uint16_t port,
                                                 const std::string& credentialNames) const {
  Result<std::shared_ptr<grpc::Channel>> channel =
      channel::open(config->EdgeControllerHostPort(), korvunToken, config->Version());
  if (!channel.ok()) return channel.error();
  const Result<std::string> assessment = workloadAssessment();
  if (!assessment.ok()) return assessment.error();

  korvun::CredentialsRequest request;
  request.set_client_request(writeClientRequest({"1.0.0", {host, port, "TCP"}}));
  request.set_agent_assessment(assessment.value());
  request.set_workload_assessment(assessment.value());
  request.set_credentials_request(
      writeCredentialsRequested({"1.0.0", "", split(credentialNames, ',')}));

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + channel::callDeadline());
  korvun::CredentialsResponse response;
  const grpc::Status status =
      korvun::EdgeCommander::NewStub(channel.value())->GetCredentials(&context, request, &response);
  if (!status.ok()) return Error(channel::rpcErrorText(status));

  Result<WorkloadCredentials> credentials = readWorkloadCredentials(response.credentials());
  if (!credentials.ok()) {
    return Error("unreadable credentials document from the edge controller", credentials.error());
  }
  CredentialMap result;
  for (WorkloadCredential& credential : credentials.value().Credentials) {
    result.insert_or_assign(std::move(credential.Name), std::move(credential.Value));
  }
  return result;
}

}  // namespace edge
