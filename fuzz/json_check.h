#pragma once

// Properties every JSON reader of the library keeps, checked against nlohmann's parser
// as an independent judge of what is JSON.

#include <nlohmann/json.hpp>

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/check.h"

namespace fuzz {

// Notes where nlohmann stops at a number too large for a double.
class OverflowFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Where the lexer stood after the number, and the number as written.
  std::optional<std::pair<std::size_t, std::string>> overflow;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& error) override {
    if (error.id == 406) overflow = {{position, lastToken}};
    return false;
  }
};

// Whether `text` is one JSON value to nlohmann, where a number too large for a double
// counts as JSON (the library only judges a number it uses): each such number is
// replaced by "0 " (the blank keeps it apart from what follows) and the text judged
// again.
inline bool nlohmannAccepts(std::string_view text) {
  std::string judged(text);
  while (true) {
    OverflowFinder finder;
    if (nlohmann::json::sax_parse(judged, &finder)) return true;
    if (!finder.overflow) return false;
    const auto& [position, number] = *finder.overflow;
    const std::size_t start = position - number.size();
    check(position >= number.size() && judged.compare(start, number.size(), number) == 0,
          "nlohmann's position of a number", judged);
    judged.replace(start, number.size(), "0 ");
  }
}

// The reader's error texts come from a fixed vocabulary: a syntax error names a
// position, never the document; a type error names a field of the record.
inline void checkErrorText(std::string_view text) {
  static const std::regex kForms(
      "parse error at line [0-9]+, column [0-9]+: syntax error while parsing "
      "(value|object|array|string|number) - (unexpected end of input|unexpected NUL byte|"
      "invalid literal|expected the end of the text|expected a member name|"
      "expected ':' after a member name|expected ',' or '\\}' after a member|"
      "expected ',' or '\\]' after an item|control character must be escaped|"
      "invalid UTF-8 byte|invalid escape|'\\\\u' must be followed by 4 hex digits|"
      "a surrogate must be one of a high and low pair|expected a digit|"
      "expected a digit after '\\.'|expected a digit in the exponent)"
      "|cannot unmarshal (object|array|string|number|boolean|null) into field "
      "\"[A-Za-z_ ]+\" of type (string|object|array)");
  check(std::regex_match(text.begin(), text.end(), kForms), "error text outside the vocabulary",
        text);
}

// A text without NUL bytes is JSON to the library exactly when it is JSON to nlohmann
// (which takes a NUL byte for the end of its input).
inline void checkSyntaxVerdict(std::string_view text, bool syntaxError) {
  if (text.find('\0') != std::string_view::npos) {
    check(syntaxError, "a text holding a NUL byte was read");
    return;
  }
  check(syntaxError != nlohmannAccepts(text), "the syntax verdict differs from nlohmann's");
}

inline bool isSyntaxError(std::string_view errorText) {
  return errorText.starts_with("parse error at ");
}

}  // namespace fuzz
