#pragma once

#include <gmock/gmock.h>

#include <string>

namespace testsupport {

// Matches the text `expected` exactly or, when it holds a "…", any text that starts
// with what precedes the "…", ends with what follows it, and has something in
// between: for messages whose middle or end comes from a parser or library wording
// the test does not fix.
MATCHER_P(MatchesTextOrStart, expected, "is \"" + std::string(expected) + "\"") {
  const std::string text = expected;
  const std::string ellipsis = "…";
  const auto gap = text.find(ellipsis);
  if (gap == std::string::npos) return arg == text;
  const std::string start = text.substr(0, gap);
  const std::string end = text.substr(gap + ellipsis.size());
  return arg.starts_with(start) && arg.ends_with(end) && arg.size() > start.size() + end.size();
}

}  // namespace testsupport
