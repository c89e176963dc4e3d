#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class FlagType { kString, kInt };

// A set of named options, each holding a string or a 64-bit integer.
class FlagSet {
 public:
  // Defines an option holding its default until parsed. Names are unique;
  // defining a name twice throws std::logic_error.
  void defineString(std::string name, std::string defaultValue, std::string usage);
  void defineInt(std::string name, int64_t defaultValue, std::string usage);

  struct Outcome {
    enum class Kind { kParsed, kHelp, kError } kind;
    std::string message;  // for kError: the message line, without newline
  };

  // Parses `args` (the option arguments, program name NOT included), setting
  // the options given. Stops without error at an empty argument, "-", an
  // argument not beginning with '-', or after "--"; later arguments are left
  // alone. An option is written "-name value", "-name=value" or the same with
  // "--"; the last occurrence wins. "-help" and "-h" give kHelp, leaving the
  // options before them set.
  Outcome parse(const std::vector<std::string>& args);

  // The current value of a defined option of that type; otherwise throws
  // std::logic_error.
  const std::string& stringValue(std::string_view name) const;
  int64_t intValue(std::string_view name) const;

  // Two lines per option, in byte order of the names:
  //   "  -<name> <string|int>\n"
  //   "    \t<usage>[ (default <quoted default>)]\n"
  // The default is shown only when it is not "" or 0.
  std::string listing() const;

 private:
  struct Flag {
    FlagType type;
    std::string usage;
    std::string defaultText;  // empty when the default is "" or 0
    std::string stringValue;  // for kString
    int64_t intValue;         // for kInt

    // Sets the value from its text; returns why the text was refused, or
    // nullptr.
    const char* assign(std::string_view text);
  };

  void define(std::string name, Flag flag);
  const Flag& find(std::string_view name, FlagType type) const;

  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace cli
