/*
 * Writes the three request documents as compact JSON and reads the three reply documents. Each
 * writer nests CompactJson calls in lambdas, one per object or array, naming each member just
 * before writing its value. Each reader hands json::readDocument a callback that walks an object
 * with readFields or a list with readItems, or picks one member with readLastMember, storing texts
 * into its result as members arrive. Any MaybeError from those helpers ends the read and becomes
 * the returned Result's error.
 */
#include "edge/internal/documents.h"

#include <optional>
#include <utility>

#include "edge/internal/json.h"
#include "edge/internal/json_read.h"

namespace edge::internal {
namespace {

// Any field the callback receives other than "name" is stored in Value.
MaybeError readCredential(json::Reader& reader, json::Token first, WorkloadCredential& credential) {
  return json::readFields(reader, first, "credentials", {"name", "value"},
                          [&](std::string_view field, json::Token value) {
                            return json::readString(reader, value, field,
                                                    field == "name" ? credential.Name
                                                                    : credential.Value);
                          });
}

// A later "credentials" member replaces an earlier one; null means none.
MaybeError readCredentialList(json::Reader& reader, json::Token first,
                              std::vector<WorkloadCredential>& credentials) {
  // Clearing first makes a repeated member replace the list rather than extend it. Each entry is
  // built in place by emplace_back before its fields are read into it.
  credentials.clear();
  return json::readItems(reader, first, "credentials", [&](json::Token entry) {
    return readCredential(reader, entry, credentials.emplace_back());
  });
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
    // Writes a provider's object holding only its identityToken, so every provider member appears
    // even when its token is empty.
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
        // The environment object is always written and stays {} when no resource set is given.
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
      // Names keep their given order, and an empty list is written as [].
      for (const std::string& name : requested.Credentials) out.text(name);
    });
  });
  return std::move(out).take();
}

Result<WorkloadCredentials> readWorkloadCredentials(std::string_view text) {
  WorkloadCredentials credentials;
  MaybeError error = json::readDocument(text, [&](json::Reader& reader, json::Token first) {
    return json::readFields(reader, first, "WorkloadCredentials", {"version", "credentials"},
                            [&](std::string_view field, json::Token value) {
                              // Any field other than "version" goes to the credentials list
                              // reader.
                              return field == "version"
                                         ? json::readString(reader, value, field,
                                                            credentials.Version)
                                         : readCredentialList(reader, value,
                                                              credentials.Credentials);
                            });
  });
  // The error is moved out of the optional rather than copied.
  if (error) return *std::move(error);
  return credentials;
}

Result<std::string> readAccessTokenReply(std::string_view body) {
  std::string accessToken;
  MaybeError error = json::readDocument(body, [&](json::Reader& reader, json::Token first) {
    return json::readFields(reader, first, "token reply", {"access_token"},
                            [&](std::string_view field, json::Token value) {
                              return json::readString(reader, value, field, accessToken);
                            });
  });
  if (error) return *std::move(error);
  return accessToken;
}

Result<std::optional<std::string>> readTokenServiceReply(std::string_view body) {
  std::optional<std::string> value;  // the last member "value", when it is a text
  MaybeError error = json::readDocument(body, [&](json::Reader& reader, json::Token first) {
    return json::readLastMember(reader, first, "response", "value", json::Token::kString, value);
  });
  // Wrapping makes the error's text read "failed to parse response body: " followed by the
  // reader's own error text.
  if (error) return Error("failed to parse response body", *std::move(error));
  return value;
}

}  // namespace edge::internal
