// The identity provider's token reply, as getKorvunToken reads it.

#include "edge/internal/documents.h"
#include "fuzz/json_check.h"

// The reader must fail with a vocabulary text, and only its "parse error at" failures count as
// syntax errors, so a type error must come from text nlohmann accepts.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  const edge::Result<std::string> token = edge::internal::readAccessTokenReply(body);
  if (!token.ok()) fuzz::checkErrorText(token.error().text());
  fuzz::checkSyntaxVerdict(body, !token.ok() && fuzz::isSyntaxError(token.error().text()));
  return 0;
}
