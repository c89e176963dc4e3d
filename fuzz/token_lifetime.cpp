// The token lifetime check: three dot-separated segments, the payload unpadded
// URL-safe base64 of a JSON object whose "exp" lies more than a minute ahead.

#include <algorithm>
#include <chrono>
#include <optional>

#include "edge/authenticate.h"
#include "edge/internal/base64url.h"
#include "fuzz/json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view token = fuzz::asText(data, size);
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  if (!edge::internal::isTokenValidForMoreThanOneMinute(token, now)) return 0;

  // A malformed token is never valid.
  fuzz::check(std::count(token.begin(), token.end(), '.') == 2, "valid without three segments");
  const std::size_t start = token.find('.') + 1;
  const std::optional<std::string> payload =
      edge::internal::decodeBase64Url(token.substr(start, token.find('.', start) - start));
  fuzz::check(payload.has_value(), "valid with a payload that is not base64url");
  fuzz::check(fuzz::nlohmannAccepts(*payload), "valid with a payload that is not JSON", *payload);
  fuzz::check(payload->find('\0') == std::string::npos, "valid with a NUL byte in the payload");
  // Discarded when an ignored member overflows a double, which the check may skip.
  const nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
  fuzz::check(claims.is_discarded() ||
                  (claims.is_object() && claims.contains("exp") && claims["exp"].is_number()),
              "valid without a number \"exp\"", *payload);
  return 0;
}
