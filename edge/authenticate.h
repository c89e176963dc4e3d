#pragma once

// Identity types, the token lifetime check, the workload identity tokens and the
// access-token exchange. The operations of EdgeSdkClient defined in authenticate.cpp
// are declared in edge/korvun.h.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "edge/error.h"
#include "edge/internal/documents.h"

namespace edge::internal {

// Where the workload identity token of an identity type comes from.
enum class IdentityTokenSource {
  kMetadataServer,  // the Google Cloud metadata server
  kTokenService,    // the GitHub Actions token service
  kConfiguration,   // the idToken handed to NewClientConfig
};

// One row of the identity-type table: everything that depends on the identity type.
struct IdentityType {
  std::string_view name;         // field 4 of the client ID, e.g. "github_idtoken"
  std::string_view providerKey;  // the member that carries the token in the attestation
  IdentityTokenSource source;
  // The member that carries the token in the workload assessment.
  WorkloadAssessmentIdToken WorkloadAssessment::*assessmentMember;
};

// The identity type named exactly (case-sensitive) `name`, or nullptr.
const IdentityType* findIdentityType(std::string_view name);

// Field `index` (counted from 0) of the ":"-separated client ID, or nothing when the
// client ID has fewer fields. Fields are neither trimmed nor checked.
std::optional<std::string> clientIdField(std::string_view clientID, std::size_t index);

// Field 4 of the client ID, the identity type's name; fails with "invalid Korvun
// ClientID URN" when the client ID has fewer than 5 fields.
Result<std::string> identityTypeName(std::string_view clientID);

// The identity type that field 4 of the client ID names. Fails as identityTypeName
// does, or with `unknownTypeError` when no identity type has that name: each caller
// names the failure in its own words.
Result<IdentityType> lookUpIdentityType(std::string_view clientID, const char* unknownTypeError);

// True when the JSON Web Token's "exp" lies more than 60 seconds after `now`. Only the
// payload is read (unpadded URL-safe base64 of a JSON object, or null); no signature
// or other claim is checked. Any malformed token gives false.
bool isTokenValidForMoreThanOneMinute(std::string_view token,
                                      std::chrono::system_clock::time_point now);
// The same against the wall clock, read once.
bool isTokenValidForMoreThanOneMinute(std::string_view token);

// The Google Cloud metadata server's identity endpoint.
inline constexpr std::string_view kMetadataIdentityEndpoint =
    "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/"
    "identity";

}  // namespace edge::internal
