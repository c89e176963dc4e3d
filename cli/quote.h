#pragma once

#include <string>
#include <string_view>

namespace cli {

// Returns `text` in double quotes. A backslash precedes '"' and '\\'; the
// controls BEL, BS, FF, LF, CR, HT and VT become \a \b \f \n \r \t \v; other
// C0 controls, DEL and every byte that is not part of valid UTF-8 become
// \xNN; other non-printable code points become \uNNNN, or \UNNNNNNNN above
// U+FFFF (hex digits lower case). Printable code points (general category
// L, M, N, P or S, and U+0020) are copied unchanged.
std::string quote(std::string_view text);

}  // namespace cli
