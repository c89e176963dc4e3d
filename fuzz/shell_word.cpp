// Export lines: exportRefusal refuses the credential, or its name is a shell variable
// name and the line, evaluated by a POSIX shell, assigns exactly the name and value
// given. The line is read here as a shell reads the quoting forms korvun writes: bare
// words, single-quoted text and \'.

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>

#include "cli/shell_word.h"
#include "fuzz/check.h"

namespace {

bool isBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

bool isIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// The one word that `text` is after quote removal, or nothing when it is not one word
// of those forms.
std::optional<std::string> oneWord(std::string_view text) {
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\'') {
      word += '\'';
      i += 2;
    } else if (isBare(text[i])) {
      word += text[i++];
    } else {
      return std::nullopt;
    }
  }
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string name = provider.ConsumeRandomLengthString(64);
  const std::string value = provider.ConsumeRemainingBytesAsString();
  if (cli::exportRefusal(name, value)) return 0;

  const std::string line = cli::exportLine(name, value);
  fuzz::check(line.starts_with("export ") && line.ends_with("\n"), "not an export line", line);
  const std::optional<std::string> word =
      oneWord(std::string_view(line).substr(7, line.size() - 8));
  fuzz::check(word.has_value(), "not one word after export", line);
  fuzz::check(word->find('\0') == std::string::npos, "a NUL byte the shell would drop", line);
  fuzz::check(!word->starts_with('-'), "an option of export", line);
  const std::size_t equals = word->find('=');
  fuzz::check(equals != std::string::npos, "no assignment", line);
  fuzz::check(isIdentifier(name), "a name that is not a shell variable name", line);
  fuzz::check(word->substr(0, equals) == name && word->substr(equals + 1) == value,
              "assigns another name or value", line);
  return 0;
}
