/*
 * Obtains a workload identity token and exchanges it for an access token. A table maps field 4 of
 * the colon-separated client ID to an identity type, which says where the identity token comes
 * from and which member carries it. updateIdentityToken picks the source and stores the token in
 * oidcToken. getKorvunToken wraps that token in an attestation document and posts it with the
 * client ID to the IdP's /connect/token. Both steps skip work while their current token's exp lies
 * more than a minute ahead, so updateIdentityToken must run first for a fresh identity token to be
 * sent.
 */
#include "edge/authenticate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "edge/internal/base64url.h"
#include "edge/internal/documents.h"
#include "edge/internal/env.h"
#include "edge/internal/http.h"
#include "edge/internal/json.h"
#include "edge/internal/json_read.h"
#include "edge/internal/query_escape.h"
#include "edge/internal/split.h"
#include "edge/korvun.h"

namespace edge::internal {
namespace {

// Searched linearly by exact name; a name missing here makes lookUpIdentityType fail with the
// caller's own message.
constexpr std::array<IdentityType, 4> kIdentityTypes{{
    {"gcp_idtoken", "gcp", IdentityTokenSource::kMetadataServer, &WorkloadAssessment::GCP},
    {"github_idtoken", "github", IdentityTokenSource::kTokenService, &WorkloadAssessment::GitHub},
    {"gitlab_idtoken", "gitlab", IdentityTokenSource::kConfiguration, &WorkloadAssessment::GitLab},
    {"terraform_idtoken", "terraform", IdentityTokenSource::kConfiguration,
     &WorkloadAssessment::Terraform},
}};

}  // namespace

const IdentityType* findIdentityType(std::string_view name) {
  for (const IdentityType& type : kIdentityTypes) {
    if (type.name == name) return &type;
  }
  return nullptr;
}

std::optional<std::string> clientIdField(std::string_view clientID, std::size_t index) {
  // For "a:b:c:d:github_idtoken:x", index 4 gives "github_idtoken"; a client ID with only four
  // fields gives nothing.
  std::vector<std::string> fields = split(clientID, ':');
  if (fields.size() <= index) return std::nullopt;
  return std::move(fields[index]);
}

Result<std::string> identityTypeName(std::string_view clientID) {
  std::optional<std::string> name = clientIdField(clientID, 4);
  if (!name) return Error("invalid Korvun ClientID URN");
  return std::move(*name);
}

Result<IdentityType> lookUpIdentityType(std::string_view clientID, const char* unknownTypeError) {
  const Result<std::string> name = identityTypeName(clientID);
  if (!name.ok()) return name.error();
  const IdentityType* type = findIdentityType(name.value());
  if (type == nullptr) return Error(unknownTypeError);
  return *type;
}

namespace {

// A JSON number as written, as whole seconds (its fraction dropped), when that fits.
std::optional<std::int64_t> wholeSeconds(std::string_view number) {
  const char* const begin = number.data();
  const char* const end = begin + number.size();
  // Plain integers are parsed exactly first, because a double would round large values such as
  // 9007199254740993.
  if (number.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t seconds = 0;
    if (const auto [last, error] = std::from_chars(begin, end, seconds);
        error == std::errc() && last == end) {
      return seconds;
    }
  }
  // Fractions and exponents go through double: "1.7e9" gives 1700000000 and "-0.5" truncates to 0.
  double value = 0;
  if (const auto [last, error] = std::from_chars(begin, end, value);
      error != std::errc() || last != end) {
    return std::nullopt;
  }
  value = std::trunc(value);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The payload's "exp" (exact name; the last one counts) as whole seconds since the
// epoch, when the payload is a JSON object (or null) and "exp" a number that fits.
std::optional<std::int64_t> expirySeconds(std::string_view payload) {
  std::optional<std::string> exp;
  const MaybeError error =
      json::readDocument(payload, [&](json::Reader& reader, json::Token first) {
        return json::readLastMember(reader, first, "payload", "exp", json::Token::kNumber, exp);
      });
  // Either a reading error or an absent numeric exp gives nothing, so the token then counts as
  // expired.
  if (error || !exp) return std::nullopt;
  return wholeSeconds(*exp);
}

}  // namespace

bool isTokenValidForMoreThanOneMinute(std::string_view token,
                                      std::chrono::system_clock::time_point now) {
  // A token must have exactly three dot-separated parts, and the payload is the middle one.
  if (std::count(token.begin(), token.end(), '.') != 2) return false;
  const std::size_t start = token.find('.') + 1;
  const std::size_t end = token.find('.', start);
  const std::optional<std::string> payload = decodeBase64Url(token.substr(start, end - start));
  if (!payload) return false;
  const std::optional<std::int64_t> exp = expirySeconds(*payload);
  // Requiring exp above the minimum plus 60 keeps *exp - 60 from overflowing.
  if (!exp || *exp < std::numeric_limits<std::int64_t>::min() + 60) return false;
  // floor rounds toward negative infinity, so a clock 1.5 s before the epoch gives -2 rather than
  // -1.
  const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The margin is strict: with exp 1000, now 940 gives false and now 939 gives true.
  return nowSeconds < *exp - 60;
}

bool isTokenValidForMoreThanOneMinute(std::string_view token) {
  return isTokenValidForMoreThanOneMinute(token, std::chrono::system_clock::now());
}

}  // namespace edge::internal

namespace edge {
namespace {

std::string audience(const SdkClientConfig& config) {
  // The audience is the IdP's https URL, query-escaped because both identity-token fetchers splice
  // it straight into a query string.
  return internal::queryEscape("https://" + config.IdPHost());
}

// Sends a GET through the stock client and hands back the reply with its whole body.
Result<internal::http::Response> fetchIdentityToken(internal::http::Request request,
                                                    const char* fetchFailure,
                                                    const internal::limits::Budgets& budgets) {
  // Both identity-token fetches go through kStandardClient, while the token exchange uses
  // kTokenExchangeClient.
  Result<internal::http::Response> response =
      internal::http::send(request, internal::http::kStandardClient, budgets);
  if (!response.ok()) return Error(fetchFailure, response.error());
  // A reply whose body could not be read in full is refused, so a cut-off body is never taken as a
  // token.
  if (response.value().bodyError) {
    return Error("failed to read response body", *response.value().bodyError);
  }
  return response;
}

// {"<provider key>":{"identityToken":…},"version":"1.0.0"}: the provider keys all sort
// before "version", so the members stand in byte order.
std::string attestationDocument(std::string_view providerKey, std::string_view identityToken) {
  internal::json::CompactJson out;
  // Members are written in call order, so this order is what puts the output in byte order.
  out.object([&] {
    out.name(providerKey).object([&] { out.name("identityToken").text(identityToken); });
    out.name("version").text("1.0.0");
  });
  return std::move(out).take();
}

}  // namespace

Result<std::string> EdgeSdkClient::getIdentityType() const {
  return internal::identityTypeName(config->ClientID());
}

Result<std::string> EdgeSdkClient::getIdentityTypeName() const {
  const Result<internal::IdentityType> type =
      internal::lookUpIdentityType(config->ClientID(), "invalid Korvun Client Id");
  if (!type.ok()) return type.error();
  return std::string(type.value().providerKey);
}

MaybeError EdgeSdkClient::updateIdentityToken(const internal::limits::Budgets& budgets) {
  // While oidcToken has more than a minute left, no request is made; a token without a readable
  // exp is always replaced.
  if (internal::isTokenValidForMoreThanOneMinute(oidcToken)) return std::nullopt;
  const Result<internal::IdentityType> type =
      internal::lookUpIdentityType(config->ClientID(),
                                   "invalid or unsupported Korvun ClientID identity type");
  if (!type.ok()) return type.error();
  // Each enumerator returns inside the switch; the final return is reached only for a value
  // outside them.
  switch (type.value().source) {
    case internal::IdentityTokenSource::kMetadataServer:
      return getGCPIdentityToken(budgets);
    case internal::IdentityTokenSource::kTokenService:
      return getGitHubIdentityToken(budgets);
    case internal::IdentityTokenSource::kConfiguration:
      // The configured token replaces oidcToken without any expiry check of its own.
      oidcToken = config->IDToken();
      return std::nullopt;
  }
  return Error("invalid or unsupported Korvun ClientID identity type");
}

MaybeError EdgeSdkClient::getGCPIdentityToken(const internal::limits::Budgets& budgets) {
  // The metadata server answers only requests carrying the Metadata-Flavor: Google header, which
  // is set below.
  const std::string url = std::string(internal::kMetadataIdentityEndpoint) +
                          "?format=full&audience=" + audience(*config);
  Result<internal::http::Request> request = internal::http::Request::create("GET", url);
  if (!request.ok()) return Error("failed to create HTTP request", request.error());
  request.value().setHeader("Metadata-Flavor", "Google");
  Result<internal::http::Response> reply =
      fetchIdentityToken(std::move(request.value()), "failed to fetch GCP ID Token", budgets);
  if (!reply.ok()) return reply.error();
  // The whole body is taken as the token, without parsing or checks.
  oidcToken = std::move(reply.value().body);
  return std::nullopt;
}

MaybeError EdgeSdkClient::getGitHubIdentityToken(const internal::limits::Budgets& budgets) {
  const std::string requestUrl = internal::env::value("ACTIONS_ID_TOKEN_REQUEST_URL");
  const std::string requestToken = internal::env::value("ACTIONS_ID_TOKEN_REQUEST_TOKEN");
  // Both variables must be non-empty; otherwise no request is tried and no HTTP error can arise.
  if (requestUrl.empty() || requestToken.empty()) {
    return Error("github action not configured for id_token access");
  }
  Result<internal::http::Request> request =
      internal::http::Request::create("GET", requestUrl + "&audience=" + audience(*config));
  if (!request.ok()) return Error("failed to create http request", request.error());
  request.value().setHeader("Authorization", "Bearer " + requestToken);
  Result<internal::http::Response> response =
      fetchIdentityToken(std::move(request.value()), "failed to fetch github id token", budgets);
  if (!response.ok()) return response.error();

  Result<std::optional<std::string>> token = internal::readTokenServiceReply(response.value().body);
  if (!token.ok() || !token.value()) {
    oidcToken.clear();  // the token it was to replace is no longer good
    if (!token.ok()) return token.error();
    return Error("github token service answered " + internal::http::statusText(response.value()) +
                 " without a text \"value\"");
  }
  oidcToken = std::move(*token.value());
  return std::nullopt;
}

Result<std::string> EdgeSdkClient::getKorvunToken(const internal::limits::Budgets& budgets) const {
  // Being const, this method never updates korvunToken; a freshly exchanged token is only
  // returned.
  if (internal::isTokenValidForMoreThanOneMinute(korvunToken)) return korvunToken;
  const Result<std::string> providerKey = getIdentityTypeName();
  if (!providerKey.ok()) return providerKey.error();

  // The attestation carries whatever oidcToken holds at this point, even an empty string when
  // updateIdentityToken has not filled it.
  const std::string form =
      "attestation=" + internal::queryEscape(attestationDocument(providerKey.value(), oidcToken)) +
      "&client_id=" + internal::queryEscape(config->ClientID()) + "&grant_type=client_credentials";
  Result<internal::http::Request> request =
      internal::http::Request::create("POST", "https://" + config->IdPHost() + "/connect/token",
                                      form);
  if (!request.ok()) return Error("Failed to create request", request.error());
  request.value().setHeader("Content-Type", "application/x-www-form-urlencoded;charset=UTF-8");
  request.value().setHeader("User-Agent", "KorvunEdgeSdk/" + config->Version());
  // The resource-set header is added only when the variable is set and non-empty.
  if (const std::string resourceSet = internal::env::value("KORVUN_RESOURCE_SET_ID");
      !resourceSet.empty()) {
    request.value().setHeader("X-Korvun-Resourceset", resourceSet);
  }

  Result<internal::http::Response> response =
      internal::http::send(request.value(), internal::http::kTokenExchangeClient, budgets);
  if (!response.ok()) return Error("failed to fetch Korvun token", response.error());
  if (response.value().bodyError) {
    return Error("failed to read response body", *response.value().bodyError);
  }
  // The body is read whatever the HTTP status, and any failure to read an access token from it is
  // reported as an unmarshal error.
  Result<std::string> accessToken = internal::readAccessTokenReply(response.value().body);
  if (!accessToken.ok()) return Error("failed to unmarshal response", accessToken.error());
  return accessToken;
}

}  // namespace edge
