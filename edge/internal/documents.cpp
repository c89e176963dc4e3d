#include "edge/internal/documents.h"

#include <utility>

#include "edge/internal/json.h"
#include "edge/internal/json_read.h"

namespace edge {
namespace {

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
    const auto idToken = [&](std::string_view member, const WorkloadAssessmentIdToken& token) {
      out.name(member).object([&] { out.name("identityToken").text(token.IdentityToken); });
    };
    out.name("version").text(assessment.Version);
    idToken("gcp", assessment.GCP);
    idToken("github", assessment.GitHub);
    idToken("gitlab", assessment.GitLab);
    idToken("terraform", assessment.Terraform);
    out.name("os").object([&] {
      out.name("environment").object([&] {
        const std::string& resourceSet = assessment.OS.Environment.ResourceSet;
        if (!resourceSet.empty()) out.name("KORVUN_RESOURCE_SET_ID").text(resourceSet);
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

}  // namespace edge
