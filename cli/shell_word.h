#pragma once

#include <string>
#include <string_view>

namespace cli {

// `text` as one POSIX shell word that evaluates to exactly `text`: unchanged when it
// is non-empty and made only of ASCII letters, digits and "@%+=:,./-_", otherwise in
// single quotes with each inner single quote written as '\''.
std::string shellWord(std::string_view text);

// "export NAME=VALUE\n" with name and value as shell words: evaluated by a POSIX shell
// it assigns exactly `value`, and no name can make the shell run anything.
std::string exportLine(std::string_view name, std::string_view value);

}  // namespace cli
