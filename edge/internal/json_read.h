#pragma once

// Reading JSON documents into records, in one pass over the text and in time linear in
// its length. Member names match a record field exactly or, failing that, without
// regard to ASCII letter case; members are applied in document order, so a later match
// overwrites an earlier one (duplicates included); members the record does not define
// are checked for syntax only, so nothing in them (a number too large for any type,
// say) can fail the read; a null leaves a text field unchanged; any other value of the
// wrong type is an error. Errors never quote the document: it may hold a token or a
// credential, and error texts end up in logs.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "edge/error.h"

namespace edge::internal::json {

// One token of a JSON text.
enum class Token {
  kObjectStart,
  kObjectEnd,
  kArrayStart,
  kArrayEnd,
  kName,  // a member name; its value follows
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,    // after the one value of the text
  kError,  // the text is not JSON from here on
};

// Takes one JSON text (RFC 8259) apart token by token, checking its syntax as it goes:
// exactly one value, optionally after a UTF-8 byte order mark, with blanks around it;
// strings of valid UTF-8 without raw control characters, whose escapes stand for
// Unicode scalar values; no NUL byte anywhere (nor a value cut short at one). Nesting
// depth is bounded only by the text's length; nothing recurses.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // The next token. Once the text is found to be malformed every call gives kError.
  Token next();
  // kName and kString: the decoded text; kNumber: the number as written.
  const std::string& text() const { return text_; }
  // Skips the rest of the value whose first token was `first`.
  void skipValue(Token first);
  // Reads to the end of the text; the syntax error, if there is one.
  MaybeError finish();
  // The syntax error, after next() gave kError.
  const Error& error() const { return *error_; }

 private:
  enum class Expect { kValue, kFirstMember, kFirstItem, kAfterValue, kEnd };

  Token value();
  Token name();
  Token afterValue();
  Token closeContainer(Token end);
  bool string();
  bool escape();
  bool number();
  Token literal(std::string_view word, Token token);
  void skipBlanks();
  Token fail(std::string_view context, std::string_view expected);

  std::string_view input_;
  std::size_t pos_ = 0;
  Expect expect_ = Expect::kValue;
  std::string containers_;  // '{' and '[' of the open containers, innermost last
  std::string text_;
  std::optional<Error> error_;
};

// Reads `text` as one JSON value: read(reader, first) takes the value's tokens,
// starting from its first token `first`, and returns a type error or nothing. A text
// that is not one valid JSON value fails with its syntax error, whatever `read` found.
template <typename Read>
MaybeError readDocument(std::string_view text, Read read) {
  Reader reader(text);
  MaybeError error = read(reader, reader.next());
  if (MaybeError syntax = reader.finish()) return syntax;
  return error;
}

// The error for a value of the wrong JSON type, e.g.
// `cannot unmarshal number into field "value" of type string`.
Error typeError(Token first, std::string_view field, std::string_view type);

// Stores a string value in `out`; null leaves it unchanged; other types fail.
MaybeError readString(Reader& reader, Token first, std::string_view field, std::string& out);

// True when `memberName` selects `field`.
bool matchesField(std::string_view memberName, std::string_view field);

// Reads an object member by member in document order: member(name, first) must take
// the member's value from the reader, starting at its first token `first`. null counts
// as an object without members; any other value is a type error naming `record`.
template <typename Member>
MaybeError readMembers(Reader& reader, Token first, std::string_view record, Member member) {
  if (first == Token::kNull) return std::nullopt;
  if (first == Token::kError) return reader.error();
  if (first != Token::kObjectStart) return typeError(first, record, "object");
  for (Token token = reader.next(); token != Token::kObjectEnd; token = reader.next()) {
    if (token == Token::kError) return reader.error();
    const std::string name = reader.text();
    if (MaybeError error = member(name, reader.next())) return error;
  }
  return std::nullopt;
}

// Reads an array item by item: item(first) must take each item's value from the
// reader. null counts as an empty array; any other value is a type error naming
// `field`.
template <typename Item>
MaybeError readItems(Reader& reader, Token first, std::string_view field, Item item) {
  if (first == Token::kNull) return std::nullopt;
  if (first == Token::kError) return reader.error();
  if (first != Token::kArrayStart) return typeError(first, field, "array");
  for (Token token = reader.next(); token != Token::kArrayEnd; token = reader.next()) {
    if (token == Token::kError) return reader.error();
    if (MaybeError error = item(token)) return error;
  }
  return std::nullopt;
}

// readMembers keeping, in `out`, the text of the last member named exactly `name` when
// its value is a `kind` token (kString or kNumber), and nothing when that last member
// holds another kind of value; every other member is skipped.
MaybeError readLastMember(Reader& reader, Token first, std::string_view record,
                          std::string_view name, Token kind, std::optional<std::string>& out);

// readMembers for a record: each member that selects one of `fields` goes to
// assign(field, first), every other member is skipped.
template <typename Assign>
MaybeError readFields(Reader& reader, Token first, std::string_view record,
                      std::initializer_list<std::string_view> fields, Assign assign) {
  return readMembers(reader, first, record, [&](std::string_view name, Token value) -> MaybeError {
    for (const std::string_view field : fields) {
      if (matchesField(name, field)) return assign(field, value);
    }
    reader.skipValue(value);
    return std::nullopt;
  });
}

}  // namespace edge::internal::json
