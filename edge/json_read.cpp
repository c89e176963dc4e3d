/*
 * Turns JSON text into a Value with nlohmann's parser and reports a parse failure as an Error
 * whose message has the library's tag stripped. Helpers support reading fields: typeError words a
 * type mismatch, readString copies a string member, and matchesField decides whether a member name
 * stands for a field.
 */
#include "edge/json_read.h"

namespace edge::json {
namespace {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, so non-ASCII bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
std::string withoutExceptionTag(const std::string& message) {
  if (message.starts_with("[json.exception.")) {
    const std::size_t end = message.find("] ");
    // A message without the tag, or with no "] " after it, is kept whole.
    if (end != std::string::npos) return message.substr(end + 2);
  }
  return message;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(withoutExceptionTag(e.what()));
  }
}

Error typeError(const Value& value, std::string_view field, std::string_view type) {
  return Error("cannot unmarshal " + std::string(value.type_name()) + " into field \"" +
               std::string(field) + "\" of type " + std::string(type));
}

MaybeError readString(const Value& value, std::string_view field, std::string& out) {
  if (value.is_string()) {
    out = value.get_ref<const std::string&>();
  } else if (!value.is_null()) {
    return typeError(value, field, "string");
  }
  return std::nullopt;
}

bool matchesField(std::string_view memberName, std::string_view field) {
  // An exact match is tried first, and otherwise the names are compared ignoring ASCII case, so
  // "Name" matches field "name".
  return memberName == field || equalsIgnoringAsciiCase(memberName, field);
}

}  // namespace edge::json
