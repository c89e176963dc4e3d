#pragma once

// The JSON Web Tokens korvun-testbed issues and accepts: HS256 over a key made at
// start, so that a token is accepted only by the test bed that issued it, and only
// until it expires.

#include <chrono>
#include <string>

namespace testsvc {

class TokenSigner {
 public:
  // A signer with a fresh random key. Throws std::runtime_error when no random bytes
  // can be had.
  TokenSigner();

  // A token with the claims iss, sub, aud, iat and exp (now + `lifetime`; a negative
  // lifetime gives a token that has already expired).
  std::string issue(const std::string& issuer, const std::string& subject,
                    const std::string& audience, std::chrono::seconds lifetime) const;

  // What is wrong with `token` for the given issuer and audience, "" when it is
  // signed by this signer, names them and has not expired. The reason reads after
  // "the token " ("is empty", "expired at 2026-01-02T03:04:05Z", …).
  std::string refusal(const std::string& token, const std::string& issuer,
                      const std::string& audience) const;

 private:
  std::string signature(const std::string& signedPart) const;

  std::string key_;
};

}  // namespace testsvc
