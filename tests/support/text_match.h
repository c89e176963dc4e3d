#pragma once

#include <gmock/gmock.h>

#include <string>

namespace testsupport {

// Matches the text `expected` exactly or, when it ends with "…", any longer text
// that starts with what precedes the "…": for messages whose end comes from a parser
// or library wording the test does not fix.
MATCHER_P(MatchesTextOrStart, expected, "is \"" + std::string(expected) + "\"") {
  const std::string text = expected;
  const std::string ellipsis = "…";
  if (!text.ends_with(ellipsis)) return arg == text;
  const std::string start = text.substr(0, text.size() - ellipsis.size());
  return arg.starts_with(start) && arg.size() > start.size();
}

}  // namespace testsupport
