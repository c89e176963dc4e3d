#pragma once

#include <string>
#include <string_view>

namespace cli {

// `text` as one POSIX shell word that evaluates to exactly `text`: unchanged when it
// is non-empty and made only of ASCII letters, digits and "@%+=:,./-_", otherwise in
// single quotes with each inner single quote written as '\''.
std::string shellWord(std::string_view text);

}  // namespace cli
