// The option parser as the command uses it: the six options of `credentials get`, the
// arguments separated by NUL bytes in the input.

#include <vector>

#include "cli/command_options.h"
#include "cli/flag_set.h"
#include "cli/quote.h"
#include "fuzz/check.h"

namespace {

// Splits at every NUL byte and keeps empty pieces, so n NUL bytes give n + 1 arguments and an
// empty input gives one empty argument.
std::vector<std::string> arguments(std::string_view input) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t end; (end = input.find('\0', start)) != std::string_view::npos;
       start = end + 1) {
    args.emplace_back(input.substr(start, end - start));
  }
  args.emplace_back(input.substr(start));
  return args;
}

bool isArgument(const std::vector<std::string>& args, std::string_view text) {
  for (const std::string& arg : args) {
    if (arg == text) return true;
  }
  return false;
}

// A message that names an option shows what stands between the hyphens and "=".
bool namesAnOptionOf(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args) {
    const std::size_t hyphens = arg.starts_with("--") ? 2 : 1;
    // With no "=", find gives npos and substr takes the rest: "--port=1" yields "port", "-x"
    // yields "x".
    if (arg.size() > hyphens && arg.substr(hyphens, arg.find('=') - hyphens) == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::vector<std::string> args = arguments(fuzz::asText(data, size));
  cli::FlagSet flags;
  cli::defineCommandOptions(flags);
  const cli::FlagSet::Outcome outcome = flags.parse(args);
  // A parse that ends without an error must carry no message.
  if (outcome.kind != cli::FlagSet::Outcome::Kind::kError) {
    fuzz::check(outcome.message.empty(), "a message without an error");
    return 0;
  }
  const std::string& message = outcome.message;
  for (const std::string_view prefix :
       {"flag provided but not defined: -", "flag needs an argument: -"}) {
    if (message.starts_with(prefix)) {
      fuzz::check(namesAnOptionOf(args, std::string_view(message).substr(prefix.size())),
                  "names no option given", message);
      return 0;
    }
  }
  if (message.starts_with("bad flag syntax: ")) {
    // 17 is the length of "bad flag syntax: ", so what follows must equal one argument exactly as
    // given.
    fuzz::check(isArgument(args, message.substr(17)), "bad syntax of no argument", message);
    return 0;
  }
  const std::string_view start = "invalid value ";
  std::string_view quoted = message;
  fuzz::check(quoted.starts_with(start), "unknown message", message);
  quoted.remove_prefix(start.size());
  // Both suffixes name the port option; once one is stripped, the rest is compared with the quoted
  // arguments below.
  for (const std::string_view end : {" for flag -server_workload_port: parse error",
                                     " for flag -server_workload_port: value out of range"}) {
    if (quoted.ends_with(end)) quoted.remove_suffix(end.size());
  }
  bool quotesAnArgument = false;
  for (const std::string& arg : args) {
    const std::size_t equals = arg.find('=');
    // The invalid value may follow "=" in the same argument or stand as a whole argument, so each
    // argument is quoted both ways.
    const bool valueQuoted =
        equals != std::string::npos && cli::quote(arg.substr(equals + 1)) == quoted;
    quotesAnArgument = quotesAnArgument || cli::quote(arg) == quoted || valueQuoted;
  }
  fuzz::check(quotesAnArgument, "the invalid value is no argument", message);
  return 0;
}
