/*
 * Keeps named string and int options in a name-sorted map, fills them from an argument vector and
 * prints a usage listing. parse looks each name up and hands its text to Flag::assign, which
 * defers to parseInt64 for ints. stringValue and intValue read back through find, which also
 * checks the type. Options must be defined before parse, since parse refuses any name not yet in
 * the map.
 */
#include "cli/flag_set.h"

#include <stdexcept>
#include <utility>

#include "cli/int_syntax.h"
#include "cli/quote.h"

namespace cli {
namespace {

using Outcome = FlagSet::Outcome;

Outcome failure(std::string message) { return {Outcome::Kind::kError, std::move(message)}; }

// True for the argument at which option parsing stops: "", "-", "--", or one
// not beginning with '-'.
bool endsOptions(const std::string& arg) { return arg.size() < 2 || arg[0] != '-' || arg == "--"; }

const char* typeWord(FlagType type) { return type == FlagType::kString ? "string" : "int"; }

}  // namespace

void FlagSet::defineString(std::string name, std::string defaultValue, std::string usage) {
  // The default seeds both the listing text and the current value; intValue stays 0 and is unused
  // for a string option.
  define(std::move(name), {FlagType::kString, std::move(usage), defaultValue, defaultValue, 0});
}

void FlagSet::defineInt(std::string name, int64_t defaultValue, std::string usage) {
  // A zero default gets empty text so listing shows no default: 0 prints nothing, while 8080
  // prints (default "8080").
  std::string defaultText = defaultValue == 0 ? "" : std::to_string(defaultValue);
  define(std::move(name),
         {FlagType::kInt, std::move(usage), std::move(defaultText), "", defaultValue});
}

void FlagSet::define(std::string name, Flag flag) {
  // try_emplace leaves the first definition in place and reports false for a duplicate, which
  // becomes the throw.
  if (!flags_.try_emplace(name, std::move(flag)).second) {
    throw std::logic_error("flag redefined: " + name);
  }
}

const char* FlagSet::Flag::assign(std::string_view text) {
  if (type == FlagType::kString) {
    stringValue = text;
    return nullptr;
  }
  // parseInt64 writes intValue only on success, so a refused text leaves the earlier value in
  // place.
  const IntSyntaxError error = parseInt64(text, intValue);
  if (error == IntSyntaxError::kNone) return nullptr;
  return error == IntSyntaxError::kRange ? "value out of range" : "parse error";
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  for (size_t next = 0; next < args.size() && !endsOptions(args[next]);) {
    const std::string& arg = args[next++];
    // endsOptions has already ensured at least two bytes, a leading '-' and not "--", so arg[1]
    // exists and body is never empty; "---x" leaves "-x", which the next check refuses.
    const std::string_view body = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (body[0] == '-' || body[0] == '=') return failure("bad flag syntax: " + arg);

    const size_t equals = body.find('=');
    const std::string name(body.substr(0, equals));
    if (name == "help" || name == "h") return {Outcome::Kind::kHelp, ""};
    const auto flag = flags_.find(name);
    if (flag == flags_.end()) return failure("flag provided but not defined: -" + name);

    std::string value;
    if (equals != std::string_view::npos) {
      value = body.substr(equals + 1);
    } else if (next < args.size()) {
      value = args[next++];
    } else {
      return failure("flag needs an argument: -" + name);
    }
    if (const char* reason = flag->second.assign(value)) {
      return failure("invalid value " + quote(value) + " for flag -" + name + ": " + reason);
    }
  }
  return {Outcome::Kind::kParsed, ""};
}

const FlagSet::Flag& FlagSet::find(std::string_view name, FlagType type) const {
  const auto flag = flags_.find(name);
  if (flag == flags_.end() || flag->second.type != type) {
    throw std::logic_error("no " + std::string(typeWord(type)) + " flag named " +
                           std::string(name));
  }
  return flag->second;
}

const std::string& FlagSet::stringValue(std::string_view name) const {
  return find(name, FlagType::kString).stringValue;
}

int64_t FlagSet::intValue(std::string_view name) const {
  return find(name, FlagType::kInt).intValue;
}

std::string FlagSet::listing() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + " " + typeWord(flag.type) + "\n    \t" + flag.usage;
    if (!flag.defaultText.empty()) out += " (default " + quote(flag.defaultText) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace cli
