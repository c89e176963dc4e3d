/*
 * Builds POSIX shell words and export lines and decides which name and value pairs may be exported
 * at all. exportRefusal is to be consulted before exportLine, which inserts the name unquoted.
 */
#include "cli/shell_word.h"

#include <algorithm>

namespace cli {
namespace {

bool isLetterOrUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// [A-Za-z_][A-Za-z0-9_]*
bool isShellVariableName(std::string_view name) {
  return !name.empty() && isLetterOrUnderscore(name[0]) &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return isLetterOrUnderscore(c) || (c >= '0' && c <= '9'); });
}

bool isSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

}  // namespace

std::string shellWord(std::string_view text) {
  // An empty text falls through to the quoting path and yields '', so the word is not lost.
  if (!text.empty() && std::all_of(text.begin(), text.end(), isSafe)) return std::string(text);
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote and reopens: it's becomes 'it'\''s'.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string exportLine(std::string_view name, std::string_view value) {
  return "export " + std::string(name) + "=" + shellWord(value) + "\n";
}

std::optional<std::string> exportRefusal(std::string_view name, std::string_view value) {
  constexpr char kNul = '\0';
  // The narrower checks run first only to give a sharper reason; isShellVariableName alone would
  // refuse all three of these names.
  if (name.starts_with('-')) return "its name begins with \"-\"";
  if (name.find('=') != std::string_view::npos) return "its name contains \"=\"";
  if (name.find(kNul) != std::string_view::npos) return "its name holds a NUL byte";
  if (!isShellVariableName(name)) return "its name is not a shell variable name";
  if (value.find(kNul) != std::string_view::npos) return "its value holds a NUL byte";
  return std::nullopt;
}

}  // namespace cli
