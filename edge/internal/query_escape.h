#pragma once

#include <string>
#include <string_view>

namespace edge::internal {

// `text` escaped as a URL query component: ASCII letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte becomes "%" and two upper-case hex digits.
std::string queryEscape(std::string_view text);

}  // namespace edge::internal
