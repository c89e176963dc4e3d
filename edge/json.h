#pragma once

#include <string>
#include <string_view>

namespace edge::json {

// Appends `text` as a JSON string literal. Quotation mark and backslash get a
// backslash; \b \f \n \r \t stand for those controls; other bytes below 0x20 and
// "<", ">", "&" become \u00xx (lower-case hex); U+2028 and U+2029 become \u2028 and
// \u2029; each byte that is not part of valid UTF-8 becomes \ufffd; everything else
// is copied unchanged.
void appendString(std::string& out, std::string_view text);

// `text` as a JSON string literal (see appendString).
std::string quoteString(std::string_view text);

}  // namespace edge::json
