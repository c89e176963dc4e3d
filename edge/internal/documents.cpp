#include "edge/internal/documents.h"

#include <cstdlib>
#include <utility>

#include "edge/authenticate.h"
#include "edge/internal/json.h"
#include "edge/internal/json_read.h"
#include "edge/korvun.h"
#include "edge/internal/split.h"

namespace edge {
namespace {

// The identity-token members of a WorkloadAssessment in document order, by the JSON
// member name, which is also the provider key of the identity type.
struct IdTokenMember {
  std::string_view name;
  WorkloadAssessmentIdToken WorkloadAssessment::*field;
};
constexpr IdTokenMember kIdTokenMembers[] = {
    {"gcp", &WorkloadAssessment::GCP},
    {"github", &WorkloadAssessment::GitHub},
    {"gitlab", &WorkloadAssessment::GitLab},
    {"terraform", &WorkloadAssessment::Terraform},
};

constexpr char kResourceSetVariable[] = "KORVUN_RESOURCE_SET_ID";

MaybeError readCredential(const json::Value& entry, WorkloadCredential& credential) {
  return json::forEachField(entry, "credentials", {"name", "value"},
                            [&](std::string_view field, const json::Value& value) {
                              return json::readString(
                                  value, field,
                                  field == "name" ? credential.Name : credential.Value);
                            });
}

// A later "credentials" member replaces an earlier one; null means none.
MaybeError readCredentialList(const json::Value& list,
                              std::vector<WorkloadCredential>& credentials) {
  credentials.clear();
  if (list.is_null()) return std::nullopt;
  if (!list.is_array()) return json::typeError(list, "credentials", "array");
  for (const json::Value& entry : list) {
    if (MaybeError error = readCredential(entry, credentials.emplace_back())) return error;
  }
  return std::nullopt;
}

}  // namespace

std::string writeClientRequest(const ClientRequest& request) {
  json::CompactJson out;
  out.object([&] {
    out.name("version").text(request.Version);
    out.name("network").object([&] {
      out.name("targetHost").text(request.Network.TargetHost);
      out.name("targetPort").number(request.Network.TargetPort);
      out.name("transportProtocol").text(request.Network.TransportProtocol);
    });
  });
  return std::move(out).take();
}

std::string writeWorkloadAssessment(const WorkloadAssessment& assessment) {
  json::CompactJson out;
  out.object([&] {
    out.name("version").text(assessment.Version);
    for (const IdTokenMember& member : kIdTokenMembers) {
      out.name(member.name).object([&] {
        out.name("identityToken").text((assessment.*member.field).IdentityToken);
      });
    }
    out.name("os").object([&] {
      out.name("environment").object([&] {
        const std::string& resourceSet = assessment.OS.Environment.ResourceSet;
        if (!resourceSet.empty()) out.name(kResourceSetVariable).text(resourceSet);
      });
    });
  });
  return std::move(out).take();
}

std::string writeCredentialsRequested(const CredentialsRequested& requested) {
  json::CompactJson out;
  out.object([&] {
    out.name("version").text(requested.Version);
    out.name("directiveId").text(requested.DirectiveID);
    out.name("credentials").array([&] {
      for (const std::string& name : requested.Credentials) out.text(name);
    });
  });
  return std::move(out).take();
}

Result<WorkloadCredentials> readWorkloadCredentials(std::string_view text) {
  Result<json::Value> document = json::parse(text);
  if (!document.ok()) return document.error();
  WorkloadCredentials credentials;
  MaybeError error = json::forEachField(
      document.value(), "WorkloadCredentials", {"version", "credentials"},
      [&](std::string_view field, const json::Value& value) {
        return field == "version" ? json::readString(value, field, credentials.Version)
                                  : readCredentialList(value, credentials.Credentials);
      });
  if (error) return *std::move(error);
  return credentials;
}


Result<std::string> EdgeSdkClient::workloadAssessment() const {
  Result<std::string> identityTypeName = getIdentityType();
  if (!identityTypeName.ok()) return identityTypeName.error();
  const IdentityType* identityType = findIdentityType(identityTypeName.value());
  if (identityType == nullptr) return Error("invalid korvun client id");

  WorkloadAssessment assessment;
  assessment.Version = "1.0.0";
  bool placed = false;
  for (const IdTokenMember& member : kIdTokenMembers) {
    if (member.name != identityType->providerKey) continue;
    (assessment.*member.field).IdentityToken = oidcToken;
    placed = true;
  }
  if (!placed) return Error("invalid korvun client id");

  // Unset and empty alike leave the resource set out.
  if (const char* resourceSet = std::getenv(kResourceSetVariable)) {
    assessment.OS.Environment.ResourceSet = resourceSet;
  }
  return writeWorkloadAssessment(assessment);
}

}  // namespace edge
