#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// `text` as one POSIX shell word that evaluates to exactly `text`: unchanged when it
// is non-empty and made only of ASCII letters, digits and "@%+=:,./-_", otherwise in
// single quotes with each inner single quote written as '\''.
std::string shellWord(std::string_view text);

// "export NAME=VALUE\n" with the name as it is and the value as a shell word:
// evaluated by a POSIX shell it assigns exactly `value`. Only for a name and value
// that exportRefusal lets through, so the name is a shell variable name.
std::string exportLine(std::string_view name, std::string_view value);

// Why no export line can carry this credential, or nothing when one can. The name must
// be a shell variable name ([A-Za-z_][A-Za-z0-9_]*): any other name makes the shell
// refuse the line or read it as something else (a name beginning with "-" as an option
// of `export`, dash's `export -p` listing every exported variable; a name holding "="
// as an assignment to a different variable), and a shell that refuses a line shows
// the value in its complaint. A shell variable cannot hold a NUL byte either, which
// shells drop or cut at.
std::optional<std::string> exportRefusal(std::string_view name, std::string_view value);

}  // namespace cli
