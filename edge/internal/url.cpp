/*
 * Parses URL text into string views over the text itself and checks the scheme, the slashes, the
 * host, the port and any stray control characters. It then derives what the client needs, resolves
 * Location references and masks passwords in messages. parseUrl, resolveReference, withoutPassword
 * and withoutPasswordOf all go through splitUrl. withoutPassword finds the password by its view's
 * offset inside the caller's string, so a Pieces must never outlive the text it was split from.
 */
#include "edge/internal/url.h"

// The reasons a URL is refused ("Bad scheme", "Port number was not a decimal number
// between 0 and 65535", …) read, capitals and all, as the HTTP library of earlier
// releases gave them: reports quote them after `parse "<url>": `, users' scripts and
// docs/troubleshooting.md match them, so this parser kept them word for word when it
// replaced that library.

#include <algorithm>
#include <optional>

#include "edge/internal/ascii.h"
#include "edge/internal/ip_literal.h"

namespace edge::internal {
namespace {

// Stands for a password, or for the whole user information of a refused text.
constexpr std::string_view kMask = "***";

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The length of the scheme that `text` starts with (up to its ":"), or 0.
std::size_t schemeLength(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && isSchemeCharacter(text[end], end == 0)) ++end;
  // The scheme counts only when a ':' follows it. "localhost:8080" gives 9, so it is read as
  // scheme "localhost" and then refused for having no slashes. "1a:" gives 0, because a scheme
  // must start with a letter.
  return end > 0 && end < text.size() && text[end] == ':' ? end : 0;
}

// The scheme, its colon and the slashes after it, or nothing when `text` starts with
// no scheme.
std::size_t schemePrefixLength(std::string_view text) {
  std::size_t end = schemeLength(text);
  if (end == 0) return 0;
  ++end;
  while (end < text.size() && text[end] == '/') ++end;
  return end;
}

// The pieces of a URL as written; each view points into the parsed text.
struct Pieces {
  std::string_view scheme;
  std::string_view authority;
  std::optional<std::string_view> user;
  std::optional<std::string_view> password;
  std::string_view host;
  std::string_view port;
  int portNumber = 0;  // the scheme's default when `port` is empty
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool isControlOrSpace(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes 0x00 to 0x20, space included, and DEL.
  return byte <= 0x20 || byte == 0x7F;
}

// No '%' is allowed, so a percent-encoded host name is refused as "Bad hostname".
bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

MaybeError checkHost(std::string_view host) {
  if (host.empty()) return Error("No host part in the URL");
  if (host.front() == '[') {
    const std::optional<ip_literal::Address> address = ip_literal::parseHost(host);
    // Only a bracketed IPv6 literal passes; a bracketed address of any other family is refused
    // too.
    if (!address || address->family != ip_literal::Family::kIpv6) return Error("Bad IPv6 address");
    return std::nullopt;
  }
  if (!std::all_of(host.begin(), host.end(), isHostNameCharacter)) return Error("Bad hostname");
  return std::nullopt;
}

Result<int> portNumber(std::string_view port, std::string_view scheme) {
  if (port.empty()) return defaultPort(toLowerAscii(scheme));
  // Five digits at most keep stoi below int overflow and free of exceptions. Leading zeros pass,
  // so "00080" is 80, and a sign is refused.
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error("Port number was not a decimal number between 0 and 65535");
  }
  const int number = std::stoi(std::string(port));
  // Five digits can still exceed the range: "65536" fails here.
  if (number > 65535) return Error("Port number was not a decimal number between 0 and 65535");
  return number;
}

// Splits "[user[:password]@]host[:port]"; the user information ends at the first "@".
void splitAuthority(Pieces& pieces) {
  std::string_view hostAndPort = pieces.authority;
  // Only the first "@" ends the user information, so in "u@x@h" the host part is "x@h", which
  // checkHost refuses.
  if (const std::size_t at = hostAndPort.find('@'); at != std::string_view::npos) {
    const std::string_view userInformation = hostAndPort.substr(0, at);
    // User information without ':' has a user but no password. "u:@h" has an empty password, which
    // still counts as present.
    const std::size_t colon = userInformation.find(':');
    pieces.user = userInformation.substr(0, colon);
    if (colon != std::string_view::npos) pieces.password = userInformation.substr(colon + 1);
    hostAndPort.remove_prefix(at + 1);
  }
  std::size_t hostEnd = hostAndPort.find(':');
  if (hostAndPort.starts_with('[')) {
    // A bracketed host runs through ']', so the colons inside the address are not taken for the
    // port. An unclosed '[' makes the whole text the host.
    const std::size_t close = hostAndPort.find(']');
    hostEnd = close == std::string_view::npos ? close : close + 1;
  }
  // After the host comes ":port" or nothing; anything else makes the host invalid.
  if (hostEnd < hostAndPort.size() && hostAndPort[hostEnd] != ':') hostEnd = std::string_view::npos;
  pieces.host = hostAndPort.substr(0, hostEnd);
  // The port is everything after the ':' that ends the host, and portNumber checks it later.
  // "h:80:1" gives port "80:1" and is refused.
  if (hostEnd < hostAndPort.size()) pieces.port = hostAndPort.substr(hostEnd + 1);
}

// Splits "path[?query][#fragment]".
void splitPathQueryFragment(std::string_view rest, Pieces& pieces) {
  // The fragment starts at the first '#', and the query at the first '?' before it. So "/a?b#c?d"
  // gives path "/a", query "b" and fragment "c?d".
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    pieces.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    pieces.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  pieces.path = rest;
}

Result<Pieces> splitUrl(std::string_view text) {
  Pieces pieces;
  const std::size_t schemeEnd = schemeLength(text);
  if (schemeEnd == 0) return Error("Bad scheme");
  pieces.scheme = text.substr(0, schemeEnd);
  const std::size_t authorityStart = schemePrefixLength(text);
  const std::size_t slashes = authorityStart - schemeEnd - 1;
  if (slashes < 1 || slashes > 3) return Error("Unsupported number of slashes following scheme");
  // The authority ends at the first '/', '?' or '#', or at the end of the text. In that last case
  // npos makes substr take the rest, and no path is split.
  const std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  pieces.authority = text.substr(authorityStart, authorityEnd - authorityStart);
  splitAuthority(pieces);
  if (MaybeError error = checkHost(pieces.host)) return *error;
  Result<int> port = portNumber(pieces.port, pieces.scheme);
  if (!port.ok()) return port.error();
  pieces.portNumber = port.value();
  if (std::any_of(text.begin(), text.end(), isControlOrSpace)) {
    return Error("Space or control character in the URL");
  }
  if (authorityEnd != std::string_view::npos)
    splitPathQueryFragment(text.substr(authorityEnd), pieces);
  return pieces;
}

// Drops the last segment of `output` and its "/", as RFC 3986 section 5.2.4 does for "..".
void dropLastSegment(std::string& output) {
  const std::size_t slash = output.rfind('/');
  // With no '/' left the output is emptied. On an empty output this keeps ".." from climbing above
  // the root.
  output.resize(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4: the path with its "." and ".." segments applied.
std::string withoutDotSegments(std::string_view path) {
  std::string output;
  while (!path.empty()) {
    // Each branch removes at least one character, so the loop ends. For "/a/b/../c" it copies "/a"
    // and "/b", then turns "/../c" into "/c" and drops "/b", leaving "/a/c".
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./") || path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // "/.." leaves "/", so a trailing ".." still ends the path with a slash: "/a/.." gives "/".
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      dropLastSegment(output);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // A segment is copied with its leading '/', up to the next '/' after it.
      const std::size_t next = path.find('/', 1);
      const std::size_t length = next == std::string_view::npos ? path.size() : next;
      output += path.substr(0, length);
      path.remove_prefix(length);
    }
  }
  return output;
}

std::string withQuery(std::string path, const std::optional<std::string_view>& query) {
  if (query) path += "?" + std::string(*query);
  return path;
}

// RFC 3986 section 5.2.3: a relative path appended to the directory of the base's path.
std::string mergedPath(const Pieces& base, std::string_view relativePath) {
  // A base with an authority but no path merges as if its path were "/".
  if (base.path.empty()) return "/" + std::string(relativePath);
  // Keeps the base path through its last '/': base "/a/b" with "c" gives "/a/c". A non-empty path
  // from splitUrl always starts with '/', so rfind finds one.
  return std::string(base.path.substr(0, base.path.rfind('/') + 1)) + std::string(relativePath);
}

// For a text the URL parser refuses.
std::string withoutUserInformation(const std::string& text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos) return text;
  const std::size_t prefix = schemePrefixLength(std::string_view(text).substr(0, at));
  return text.substr(0, prefix) + std::string(kMask) + text.substr(at);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bareHost(const std::string& host) {
  // Drops the first and last characters, so "[::1]" becomes "::1". Other hosts are returned
  // unchanged.
  return host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
}

// The host keeps its brackets, so an IPv6 host gives "[::1]:443".
std::string hostAndPort(const UrlParts& url) { return url.host + ":" + std::to_string(url.port); }

int defaultPort(std::string_view scheme) {
  // Compared exactly, so "HTTP" gives 0. portNumber lower-cases the scheme before calling.
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

Result<UrlParts> parseUrl(const std::string& text) {
  Result<Pieces> split = splitUrl(text);
  if (!split.ok()) return split.error();
  const Pieces& pieces = split.value();
  std::string path = withoutDotSegments(pieces.path);
  return UrlParts{toLowerAscii(pieces.scheme),
                  toLowerAscii(pieces.host),
                  pieces.portNumber,
                  percentDecoded(pieces.user.value_or("")),
                  percentDecoded(pieces.password.value_or("")),
                  withQuery(path.empty() ? "/" : std::move(path), pieces.query)};
}

Result<std::string> resolveReference(const std::string& base, const std::string& reference) {
  Result<Pieces> split = splitUrl(base);
  if (!split.ok()) return split.error();
  const Pieces& from = split.value();
  // A reference with its own scheme is returned unchanged and unchecked. A reference starting "//"
  // keeps only the base's scheme.
  if (schemeLength(reference) != 0) return reference;
  const std::string scheme(from.scheme);
  if (reference.starts_with("//")) return scheme + ":" + reference;

  Pieces relative;
  splitPathQueryFragment(reference, relative);
  std::string path;
  std::optional<std::string_view> query = relative.query;
  if (relative.path.empty()) {
    path = from.path;
    if (!query) query = from.query;
  } else if (relative.path.starts_with('/')) {
    path = withoutDotSegments(relative.path);
  } else {
    path = withoutDotSegments(mergedPath(from, relative.path));
  }
  // The result always has two slashes and the base's whole authority, user information included,
  // whatever number of slashes the base had. The base's fragment is never kept.
  std::string resolved = scheme + "://" + std::string(from.authority) + withQuery(path, query);
  if (relative.fragment) resolved += "#" + std::string(*relative.fragment);
  return resolved;
}

std::string withoutPassword(const std::string& url) {
  const Result<Pieces> split = splitUrl(url);
  if (!split.ok()) return withoutUserInformation(url);
  const std::optional<std::string_view>& password = split.value().password;
  if (!password) return url;
  const std::size_t start = static_cast<std::size_t>(password->data() - url.data());
  return url.substr(0, start) + std::string(kMask) + url.substr(start + password->size());
}

std::string withoutPasswordOf(std::string text, const std::string& url) {
  // The whole URL is masked first, so every quote of it reads as withoutPassword shows it. The
  // password, raw and percent-decoded, is then masked wherever else it appears. An empty password
  // changes nothing more, since replaceAll skips an empty `from`.
  replaceAll(text, url, withoutPassword(url));
  const Result<Pieces> split = splitUrl(url);
  if (!split.ok() || !split.value().password) return text;
  replaceAll(text, *split.value().password, kMask);
  replaceAll(text, percentDecoded(*split.value().password), kMask);
  return text;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must come before the end, so "%4" and "%zz" are copied as they are, and
    // "a%2Fb" becomes "a/b". No '+' is turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
        hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace edge::internal
