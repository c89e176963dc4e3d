// The GitHub token service's reply, as getGitHubIdentityToken reads it.

#include "edge/internal/documents.h"
#include "fuzz/json_check.h"

namespace {

// Every failure of readTokenServiceReply must start with this text. The rest of the text is its
// cause.
constexpr std::string_view kParseFailure = "failed to parse response body: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  const edge::Result<std::optional<std::string>> token =
      edge::internal::readTokenServiceReply(body);
  // Stays false on success. A failure sets it only when its cause is judged a syntax error. The
  // verdict then goes with the body to checkSyntaxVerdict.
  bool syntaxError = false;
  if (!token.ok()) {
    const std::string text = token.error().text();
    fuzz::check(text.starts_with(kParseFailure), "unwrapped error", text);
    const std::string cause = text.substr(kParseFailure.size());
    fuzz::checkErrorText(cause);
    syntaxError = fuzz::isSyntaxError(cause);
  }
  fuzz::checkSyntaxVerdict(body, syntaxError);
  return 0;
}
