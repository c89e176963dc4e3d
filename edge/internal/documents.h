#pragma once

// The JSON documents carried as text in the EdgeCommander messages (edge/korvun.proto).
// The writers produce compact JSON with the members in a fixed order; the readers
// follow the rules of edge/internal/json_read.h. Field names are kept from the system's design.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edge/error.h"

namespace edge::internal {

// The server workload a credentials request is about.
struct ClientRequestNetwork {
  std::string TargetHost;
  std::uint16_t TargetPort = 0;
  std::string TransportProtocol;
};

struct ClientRequest {
  std::string Version;
  ClientRequestNetwork Network;
};

struct WorkloadAssessmentIdToken {
  std::string IdentityToken;
};

struct EnvironmentVariablesData {
  std::string ResourceSet;  // KORVUN_RESOURCE_SET_ID; left out of the document when empty
};

struct OperatingSystemData {
  EnvironmentVariablesData Environment;
};

// What the workload shows of itself: the identity token of its platform (under the
// member of its identity type; the others empty) and its environment.
struct WorkloadAssessment {
  std::string Version;
  WorkloadAssessmentIdToken GCP, GitHub, GitLab, Terraform;
  OperatingSystemData OS;
};

// The names of the credentials asked for.
struct CredentialsRequested {
  std::string Version;
  std::string DirectiveID;
  std::vector<std::string> Credentials;
};

struct WorkloadCredential {
  std::string Name;
  std::string Value;

  bool operator==(const WorkloadCredential&) const = default;
};

// The edge controller's answer; entries in document order, duplicates kept.
struct WorkloadCredentials {
  std::string Version;
  std::vector<WorkloadCredential> Credentials;
};

// {"version":…,"network":{"targetHost":…,"targetPort":N,"transportProtocol":…}}
std::string writeClientRequest(const ClientRequest& request);

// {"version":…,"gcp":{"identityToken":…},"github":{…},"gitlab":{…},"terraform":{…},
//  "os":{"environment":{"KORVUN_RESOURCE_SET_ID":…}}} (without the blanks and the line
// break); "KORVUN_RESOURCE_SET_ID" is left out when empty, leaving "environment":{}.
std::string writeWorkloadAssessment(const WorkloadAssessment& assessment);

// {"version":…,"directiveId":…,"credentials":[…]}
std::string writeCredentialsRequested(const CredentialsRequested& requested);

// Reads {"version":…,"credentials":[{"name":…,"value":…},…]}. The text must be one
// JSON value, an object or null. Member names match exactly or else regardless of
// case; other members are ignored at any depth; a missing or null member leaves its
// field empty (a null entry is an empty credential). Fails on a value of the wrong
// type ("credentials" not an array, an entry not an object, "name"/"value"/"version"
// not strings) with the edge::internal::json::typeError text.
Result<WorkloadCredentials> readWorkloadCredentials(std::string_view text);

// The identity provider's token reply {"access_token":…} (the name matched as above;
// null or missing gives the empty text). Fails with the syntax error or, for an
// "access_token" that is neither a text nor null, or a reply that is neither an
// object nor null, with the edge::internal::json::typeError text.
Result<std::string> readAccessTokenReply(std::string_view body);

// The GitHub token service's reply {"value":…}: the text of the last member named
// exactly "value", or nothing when that member is missing or not a text. Fails with
// "failed to parse response body: <cause>" when the body is not JSON or neither an
// object nor null.
Result<std::optional<std::string>> readTokenServiceReply(std::string_view body);

}  // namespace edge::internal
