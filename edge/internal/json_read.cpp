/*
 * Takes a JSON text apart as a pull parser: each next() skips blanks and dispatches on expect_,
 * which says whether a value, a first member or item, or the punctuation after a value comes next.
 * containers_ holds the open brackets, so afterValue knows which closer to accept and whether a
 * name or a value follows a comma. Strings and numbers land in text_, which the caller must read
 * through text() before the next token overwrites it. The first failure stores its message in
 * error_ through fail, and from then on next() returns kError at once. The free functions at the
 * end map values onto record fields and word type mismatches.
 */
#include "edge/internal/json_read.h"

#include <algorithm>

#include "common/utf8.h"
#include "edge/internal/ascii.h"

namespace edge::internal::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Reader::Reader(std::string_view text) : input_(text) {
  // The mark is skipped only at the very start; pos_ still counts its three bytes, so error
  // columns on the first line include them.
  if (input_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
}

Token Reader::next() {
  if (error_) return Token::kError;
  skipBlanks();
  switch (expect_) {
    case Expect::kValue:
      return value();
    case Expect::kFirstMember:
      // An empty object closes here; otherwise the first token must be a name. A comma is accepted
      // only in kAfterValue, so "{,}" fails in name().
      if (pos_ < input_.size() && input_[pos_] == '}') return closeContainer(Token::kObjectEnd);
      return name();
    case Expect::kFirstItem:
      if (pos_ < input_.size() && input_[pos_] == ']') return closeContainer(Token::kArrayEnd);
      return value();
    case Expect::kAfterValue:
      return afterValue();
    case Expect::kEnd:
      return Token::kEnd;
  }
  // Reached only if expect_ holds a value outside the enumeration.
  return Token::kError;
}

void Reader::skipValue(Token first) {
  // A scalar's single token already consumed the whole value, so only containers need reading on.
  if (first != Token::kObjectStart && first != Token::kArrayStart) return;
  // depth is the count of open containers minus closed ones, starting at 1 for `first`; member
  // names fall into the default case. On kError or kEnd it stops early, and finish() then reports
  // the stored error.
  for (std::size_t depth = 1; depth > 0;) {
    switch (next()) {
      case Token::kObjectStart:
      case Token::kArrayStart:
        ++depth;
        break;
      case Token::kObjectEnd:
      case Token::kArrayEnd:
        --depth;
        break;
      case Token::kError:
      case Token::kEnd:
        return;
      default:
        break;
    }
  }
}

MaybeError Reader::finish() {
  // Drains whatever the caller left unread, so the syntax of skipped or trailing text is still
  // checked; at top level, afterValue fails on anything after the value.
  for (Token token = next(); token != Token::kEnd; token = next()) {
    if (token == Token::kError) return error();
  }
  return std::nullopt;
}

Token Reader::value() {
  // An empty expected text; fail words it as "unexpected end of input" because pos_ is at the end.
  if (pos_ == input_.size()) return fail("value", "");
  switch (input_[pos_]) {
    case '{':
      ++pos_;
      containers_ += '{';
      expect_ = Expect::kFirstMember;
      return Token::kObjectStart;
    case '[':
      ++pos_;
      containers_ += '[';
      expect_ = Expect::kFirstItem;
      return Token::kArrayStart;
    case '"':
      if (!string()) return Token::kError;
      expect_ = Expect::kAfterValue;
      return Token::kString;
    case 't':
      return literal("true", Token::kTrue);
    case 'f':
      return literal("false", Token::kFalse);
    case 'n':
      return literal("null", Token::kNull);
    default:
      // A leading '+', '.' or any other byte is rejected here, as is a NUL byte, which fail words
      // as "unexpected NUL byte".
      if (input_[pos_] != '-' && !isDigit(input_[pos_])) return fail("value", "invalid literal");
      if (!number()) return Token::kError;
      expect_ = Expect::kAfterValue;
      return Token::kNumber;
  }
}

Token Reader::name() {
  if (pos_ == input_.size() || input_[pos_] != '"') {
    return fail("object", "expected a member name");
  }
  if (!string()) return Token::kError;
  // Blanks before the colon are skipped here; those after it are skipped by the next call to
  // next().
  skipBlanks();
  if (pos_ == input_.size() || input_[pos_] != ':') {
    return fail("object", "expected ':' after a member name");
  }
  ++pos_;
  expect_ = Expect::kValue;
  return Token::kName;
}

Token Reader::afterValue() {
  if (containers_.empty()) {
    // Blanks were already skipped, so anything left is a second value or stray text: "1 2" fails
    // at column 3.
    if (pos_ != input_.size()) return fail("value", "expected the end of the text");
    expect_ = Expect::kEnd;
    return Token::kEnd;
  }
  const bool inObject = containers_.back() == '{';
  if (pos_ < input_.size() && input_[pos_] == (inObject ? '}' : ']')) {
    return closeContainer(inObject ? Token::kObjectEnd : Token::kArrayEnd);
  }
  if (pos_ == input_.size() || input_[pos_] != ',') {
    return inObject ? fail("object", "expected ',' or '}' after a member")
                    : fail("array", "expected ',' or ']' after an item");
  }
  ++pos_;
  // The token after the comma is read in the same call, so a trailing comma fails: "[1,]" as an
  // invalid literal, "{\"a\":1,}" as a missing member name.
  skipBlanks();
  return inObject ? name() : value();
}

Token Reader::closeContainer(Token end) {
  ++pos_;
  containers_.pop_back();
  // A closed container counts as one finished value of its parent.
  expect_ = Expect::kAfterValue;
  return end;
}

// The string that starts at the quotation mark at pos_, decoded into text_.
bool Reader::string() {
  text_.clear();
  ++pos_;
  while (true) {
    // The stretch up to the next quotation mark or backslash is copied sequence by sequence; npos
    // is clamped so a missing closing quote runs to the end of the input.
    const std::size_t plain = std::min(input_.find_first_of("\"\\", pos_), input_.size());
    while (pos_ < plain) {
      // Checked before decoding, so a raw tab, newline or NUL inside a string fails.
      if (static_cast<unsigned char>(input_[pos_]) < 0x20) {
        fail("string", "control character must be escaped");
        return false;
      }
      const utf8::Decoded decoded = utf8::decode(input_, pos_);
      if (!decoded.valid) {
        fail("string", "invalid UTF-8 byte");
        return false;
      }
      text_.append(input_.substr(pos_, decoded.length));
      pos_ += decoded.length;
    }
    // The input ended inside the string; fail turns the empty text into "unexpected end of input".
    if (pos_ == input_.size()) {
      fail("string", "");
      return false;
    }
    // Consumes the quotation mark or backslash; only a backslash leads to escape().
    if (input_[pos_++] == '"') return true;
    if (!escape()) return false;
  }
}

// The escape after a backslash, at pos_.
bool Reader::escape() {
  if (pos_ == input_.size()) {
    fail("string", "");
    return false;
  }
  // Parallel tables: the escape letter's index in kEscaped picks its byte in kMeant, e.g. 'n' at
  // index 5 gives a newline.
  static constexpr std::string_view kEscaped = "\"\\/bfnrt";
  static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
  if (const std::size_t index = kEscaped.find(input_[pos_]); index != std::string_view::npos) {
    text_ += kMeant[index];
    ++pos_;
    return true;
  }
  // The value of the four hex digits at `at`, at most 0xFFFF, or -1 when any of them is not a hex
  // digit or lies past the end.
  const auto hex4 = [this](std::size_t at) {
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int digit = i < input_.size() ? hexDigitValue(input_[i]) : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  };
  if (input_[pos_] != 'u') {
    fail("string", "invalid escape");
    return false;
  }
  const int unit = hex4(pos_ + 1);
  if (unit < 0) {
    fail("string", "'\\u' must be followed by 4 hex digits");
    return false;
  }
  // Skips the 'u' and its four digits.
  pos_ += 5;
  if (unit < 0xD800 || unit > 0xDFFF) {
    utf8::append(text_, static_cast<char32_t>(unit));
    return true;
  }
  const int low = unit <= 0xDBFF && input_.substr(pos_, 2) == "\\u" ? hex4(pos_ + 2) : -1;
  if (low < 0xDC00 || low > 0xDFFF) {
    fail("string", "a surrogate must be one of a high and low pair");
    return false;
  }
  pos_ += 6;
  utf8::append(text_, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                          (static_cast<char32_t>(low) - 0xDC00));
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written in text_.
bool Reader::number() {
  const std::size_t start = pos_;
  const auto digits = [this] {
    const std::size_t first = pos_;
    while (pos_ < input_.size() && isDigit(input_[pos_])) ++pos_;
    return pos_ > first;
  };
  const auto at = [this](std::string_view any) {
    return pos_ < input_.size() && any.find(input_[pos_]) != std::string_view::npos;
  };
  if (at("-")) ++pos_;
  // A leading zero stands alone: "012" ends the number after "0", and the following '1' then fails
  // in afterValue.
  if (at("0")) {
    ++pos_;
  } else if (!digits()) {
    fail("number", "expected a digit");
    return false;
  }
  if (at(".")) {
    ++pos_;
    if (!digits()) {
      fail("number", "expected a digit after '.'");
      return false;
    }
  }
  if (at("eE")) {
    ++pos_;
    if (at("+-")) ++pos_;
    if (!digits()) {
      fail("number", "expected a digit in the exponent");
      return false;
    }
  }
  // The digits are kept as text, so no range limit applies here; the reader of the field converts
  // them.
  text_.assign(input_.substr(start, pos_ - start));
  return true;
}

Token Reader::literal(std::string_view word, Token token) {
  // The whole word must be present: "tru" at the end fails, while "trueX" passes here and fails in
  // afterValue.
  if (input_.substr(pos_, word.size()) != word) return fail("value", "invalid literal");
  pos_ += word.size();
  expect_ = Expect::kAfterValue;
  return token;
}

void Reader::skipBlanks() {
  // Only the four JSON blanks; a form feed or a non-breaking space fails as an invalid literal.
  while (pos_ < input_.size() && (input_[pos_] == ' ' || input_[pos_] == '\t' ||
                                  input_[pos_] == '\n' || input_[pos_] == '\r')) {
    ++pos_;
  }
}

// "parse error at line L, column C: syntax error while parsing <context> - <what>",
// where <what> is `expected` unless the text ends or holds a NUL byte at pos_.
Token Reader::fail(std::string_view context, std::string_view expected) {
  const std::string_view before = input_.substr(0, pos_);
  const std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = pos_ + 1 - (lineStart == std::string_view::npos ? 0 : lineStart + 1);
  const std::string_view what = pos_ == input_.size()  ? "unexpected end of input"
                                : input_[pos_] == '\0' ? "unexpected NUL byte"
                                                       : expected;
  // The message holds only positions and fixed wording, never bytes of the input.
  error_ =
      Error("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
            ": syntax error while parsing " + std::string(context) + " - " + std::string(what));
  return Token::kError;
}

Error typeError(Token first, std::string_view field, std::string_view type) {
  std::string_view found;
  switch (first) {
    case Token::kObjectStart:
      found = "object";
      break;
    case Token::kArrayStart:
      found = "array";
      break;
    case Token::kString:
      found = "string";
      break;
    case Token::kNumber:
      found = "number";
      break;
    case Token::kTrue:
    case Token::kFalse:
      found = "boolean";
      break;
    // Every other token, kName, kEnd and kError included, is named "null".
    default:
      found = "null";
      break;
  }
  return Error("cannot unmarshal " + std::string(found) + " into field \"" + std::string(field) +
               "\" of type " + std::string(type));
}

MaybeError readString(Reader& reader, Token first, std::string_view field, std::string& out) {
  if (first == Token::kString) {
    out = reader.text();
  } else if (first == Token::kError) {
    // A syntax error at this value takes precedence over any type check.
    return reader.error();
  } else if (first != Token::kNull) {
    return typeError(first, field, "string");
  }
  return std::nullopt;
}

MaybeError readLastMember(Reader& reader, Token first, std::string_view record,
                          std::string_view name, Token kind, std::optional<std::string>& out) {
  return readMembers(reader, first, record, [&](std::string_view member, Token value) {
    // Exact comparison, unlike matchesField; each match overwrites out, so the last one wins, and
    // a last match of another kind resets out to nothing.
    if (member == name) out = value == kind ? std::optional(reader.text()) : std::nullopt;
    // Reads through a container value, including a matching member of the wrong kind.
    reader.skipValue(value);
    return MaybeError();
  });
}

bool matchesField(std::string_view memberName, std::string_view field) {
  // The exact comparison first; the case-blind one only when it fails.
  return memberName == field || equalsIgnoringCase(memberName, field);
}

}  // namespace edge::internal::json
