/*
 * Issues and checks HS256 JSON Web Tokens under a random key held by each TokenSigner. issue
 * base64url-encodes a fixed header and the claims, joins them with a dot and appends the
 * HMAC-SHA256 signature of that text. refusal splits a token at its dots and decodes both JSON
 * parts. It then recomputes the signature over the token's own first two parts and checks issuer,
 * audience and expiry in that order, returning the first reason that applies.
 */
#include "testing/testbed_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "edge/internal/base64url.h"

namespace testsvc {
namespace {

using nlohmann::json;

// The header never varies; refusal accepts only tokens whose decoded header names alg HS256.
constexpr const char* kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::size_t kKeyBytes = 32;

// Formats seconds since the epoch as UTC, e.g. 0 gives 1970-01-01T00:00:00Z; the 32-byte buffer
// holds that 20-character form.
std::string utcTime(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The decoded JSON object of a base64url segment, or nothing.
std::optional<json> decodeSegment(const std::string& segment) {
  const std::optional<std::string> bytes = edge::internal::decodeBase64Url(segment);
  if (!bytes) return std::nullopt;
  // With exceptions turned off, malformed JSON yields a discarded value instead of throwing, so
  // bad input becomes nothing.
  json value = json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The member `name` when it is a text, "" otherwise.
std::string textMember(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// A JWT audience may be one string or an array of strings; null, numbers and objects never match.
bool namesAudience(const json& aud, const std::string& audience) {
  if (aud.is_string()) return aud.get<std::string>() == audience;
  return aud.is_array() && std::find(aud.begin(), aud.end(), json(audience)) != aud.end();
}

}  // namespace

TokenSigner::TokenSigner() : key_(kKeyBytes, '\0') {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(kKeyBytes)) != 1) {
    throw std::runtime_error("cannot make a token signing key");
  }
}

std::string TokenSigner::signature(const std::string& signedPart) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), mac,
           &length) == nullptr) {
    throw std::runtime_error("cannot sign a token");
  }
  return edge::internal::encodeBase64Url(std::string(reinterpret_cast<const char*>(mac), length));
}

std::string TokenSigner::issue(const std::string& issuer, const std::string& subject,
                               const std::string& audience, std::chrono::seconds lifetime) const {
  const std::int64_t now = std::time(nullptr);
  const json claims = {{"iss", issuer},
                       {"sub", subject},
                       {"aud", audience},
                       {"iat", now},
                       {"exp", now + lifetime.count()}};
  const std::string signedPart = edge::internal::encodeBase64Url(kHeader) + "." +
                                 edge::internal::encodeBase64Url(claims.dump());
  return signedPart + "." + signature(signedPart);
}

std::string TokenSigner::refusal(const std::string& token, const std::string& issuer,
                                 const std::string& audience) const {
  if (token.empty()) return "is empty";
  const auto firstDot = token.find('.');
  const auto lastDot = token.rfind('.');
  // Exactly two dots are required: "a.b.c" passes, "a.b" has firstDot equal to lastDot, and
  // "a.b.c.d" has a dot at 3 before lastDot at 5.
  if (firstDot == std::string::npos || firstDot == lastDot ||
      token.find('.', firstDot + 1) != lastDot) {
    return "is not a JSON Web Token (three base64url parts joined by \".\")";
  }
  const std::optional<json> header = decodeSegment(token.substr(0, firstDot));
  const std::optional<json> claims =
      decodeSegment(token.substr(firstDot + 1, lastDot - firstDot - 1));
  if (!header || !claims) return "is not a JSON Web Token (a part is not base64url JSON)";
  // The signature is recomputed over the text as received, not over re-encoded claims, so any
  // change to either encoded part changes it.
  const std::string signedPart = token.substr(0, lastDot);
  const std::string given = token.substr(lastDot + 1);
  const std::string expected = signature(signedPart);
  // The size check comes first because CRYPTO_memcmp compares a fixed length; its running time
  // does not depend on where the bytes differ.
  if (textMember(*header, "alg") != "HS256" || given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return "was not issued by this korvun-testbed (its signature does not match)";
  }
  if (textMember(*claims, "iss") != issuer) {
    return "was issued by \"" + textMember(*claims, "iss") + "\", not \"" + issuer + "\"";
  }
  // A missing aud reads as null, which never matches and is printed as null.
  if (!namesAudience(claims->value("aud", json()), audience)) {
    return "is for the audience " + claims->value("aud", json()).dump() + ", not \"" + audience +
           "\"";
  }
  const json exp = claims->value("exp", json());
  // Only an integer exp counts; 1.5e9 or "1700000000" is reported as having no expiry.
  if (!exp.is_number_integer()) return "has no expiry (\"exp\")";
  // An exp equal to the current second already counts as expired.
  if (exp.get<std::int64_t>() <= std::time(nullptr)) {
    return "expired at " + utcTime(exp.get<std::int64_t>());
  }
  return "";
}

}  // namespace testsvc
