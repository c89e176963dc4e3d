#pragma once

// Reading JSON documents into records. Member names match a record field exactly
// or, failing that, without regard to ASCII letter case; members the record does not
// define are ignored; members are applied in document order, so a later match
// overwrites an earlier one; a null leaves a text field unchanged; any other value
// of the wrong type is an error.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

#include "edge/error.h"

namespace edge::json {

using Value = nlohmann::ordered_json;

// The whole text as one JSON value; fails on anything else (trailing bytes included).
Result<Value> parse(std::string_view text);

// The error for a value of the wrong JSON type, e.g.
// `cannot unmarshal number into field "value" of type string`.
Error typeError(const Value& value, std::string_view field, std::string_view type);

// Stores a string value in `out`; null leaves it unchanged; other types fail.
MaybeError readString(const Value& value, std::string_view field, std::string& out);

// True when `memberName` selects `field`.
bool matchesField(std::string_view memberName, std::string_view field);

// Calls assign(field, value) for every member of `object` that selects one of
// `fields`, in document order, stopping at the first error. `object` must be an
// object or null (null has no members); anything else is a type error naming
// `record`.
template <typename Assign>
MaybeError forEachField(const Value& object, std::string_view record,
                        std::initializer_list<std::string_view> fields, Assign assign) {
  if (object.is_null()) return std::nullopt;
  if (!object.is_object()) return typeError(object, record, "object");
  for (const auto& [name, value] : object.items()) {
    for (const std::string_view field : fields) {
      if (!matchesField(name, field)) continue;
      if (MaybeError error = assign(field, value)) return error;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace edge::json
