#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// `text` as one POSIX shell word that evaluates to exactly `text`: unchanged when it
// is non-empty and made only of ASCII letters, digits and "@%+=:,./-_", otherwise in
// single quotes with each inner single quote written as '\''.
std::string shellWord(std::string_view text);

// "export NAME=VALUE\n" with name and value as shell words: evaluated by a POSIX shell
// it assigns exactly `value`, and no name can make the shell run anything. Only for a
// name and value that exportRefusal lets through.
std::string exportLine(std::string_view name, std::string_view value);

// Why no export line can carry this credential, or nothing when one can. A name that
// begins with "-" would be read as an option of `export` (dash's `export -p` lists
// every exported variable); a name holding "=" would assign a different variable; a
// shell variable cannot hold a NUL byte, which shells drop or cut at. Other names that
// are not identifiers are let through: the shell refuses such a line and runs nothing.
std::optional<std::string> exportRefusal(std::string_view name, std::string_view value);

}  // namespace cli
