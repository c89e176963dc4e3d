// The edge controller's credentials document.

#include "edge/internal/documents.h"
#include "fuzz/json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const edge::Result<edge::internal::WorkloadCredentials> credentials =
      edge::internal::readWorkloadCredentials(text);
  // Only the text of a failure is checked.
  if (!credentials.ok()) fuzz::checkErrorText(credentials.error().text());
  // A success counts as no syntax error, and so does a failure whose text is not judged one.
  fuzz::checkSyntaxVerdict(text,
                           !credentials.ok() && fuzz::isSyntaxError(credentials.error().text()));
  return 0;
}
