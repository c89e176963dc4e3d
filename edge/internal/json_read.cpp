#include "edge/internal/json_read.h"

#include "edge/internal/ascii.h"

namespace edge::json {
namespace {

// nlohmann's message without its "[json.exception.<kind>.<id>] " tag and without the
// "; last read: '…'" it ends parse errors with: that is a piece of the document, which
// may be a token or a credential, and error texts end up in logs.
std::string describeParseError(const std::string& message) {
  std::string text = message;
  if (text.starts_with("[json.exception.")) {
    if (const std::size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  if (const std::size_t lastRead = text.find("; last read: "); lastRead != std::string::npos) {
    text.resize(lastRead);
  }
  return text;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(describeParseError(e.what()));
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
  return memberName == field || equalsIgnoringCase(memberName, field);
}

}  // namespace edge::json
