/*
 * Decides the proxy for one request from an environment lookup that the caller passes in. proxyFor
 * first sends local hosts, and any host matched by the effective NO_PROXY list, direct. It then
 * takes the proxy setting for the scheme and refuses an http proxy under CGI. Last, it refuses a
 * proxy when a lower-case no_proxy, overruled by a non-empty NO_PROXY, has an entry that would
 * have sent the host direct. The host and every entry are lower-cased. Each entry is tried in turn
 * as "*", a CIDR network, an IP address, then a domain with an optional port.
 */
#include "edge/internal/proxy_rules.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "edge/internal/ascii.h"
#include "edge/internal/ip_literal.h"
#include "edge/internal/split.h"
#include "edge/internal/url.h"

namespace edge::internal::proxy_rules {
namespace {

using ip_literal::Address;
using ip_literal::Family;

// Only spaces and tabs are stripped; an item that is all blanks becomes "", which excludingEntry
// skips.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// For IPv4 any 127.x.x.x counts; for IPv6 only ::1 exactly.
bool isLoopback(const Address& ip) {
  if (ip.family == Family::kIpv4) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kIpv6Loopback;
}

// Whole bytes are compared first, then one partial byte. For a prefix of 20 the mask is 0xFF for
// bytes 0 and 1 and 0xF0 for byte 2, and the loop stops there. A prefix of 0 matches every address
// of the same family.
bool inNetwork(const Address& ip, const Address& network, int prefixBits) {
  if (ip.family != network.family) return false;
  for (std::size_t i = 0; i < ip.size() && prefixBits > 0; ++i, prefixBits -= 8) {
    const int bits = std::min(prefixBits, 8);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((ip.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
  }
  return true;
}

struct IpNetwork {
  Address address;
  int prefixBits = 0;
};

// "<address>/<decimal digits>" with a prefix length that fits the address; anything
// else ("10.0.0.0/", "10.0.0.0/+8", "10.0.0.0/-0") is no network at all, so that a
// typing error never widens an entry.
std::optional<IpNetwork> parseCidr(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<Address> address = ip_literal::parseHost(entry.substr(0, slash));
  const std::string_view digits = entry.substr(slash + 1);
  // The three-digit cap keeps stoi in range. A prefix longer than the address's bit count, such as
  // /33 for an IPv4 address, is rejected.
  if (!address || digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int bits = std::stoi(std::string(digits));
  if (bits > static_cast<int>(address->size() * 8)) return std::nullopt;
  return IpNetwork{*address, bits};
}

// One NO_PROXY entry: "*", an IP address, a CIDR network, or a domain with an
// optional port ("example.com" matches the host and its subdomains, ".example.com"
// and "*.example.com" only the subdomains).
bool entryExcludes(const std::string& entry, const std::string& host, int port) {
  if (entry == "*") return true;
  const std::optional<Address> hostIp = ip_literal::parseHost(host);
  // A host that is not an IP literal never matches a network or address entry, whatever it would
  // resolve to.
  if (const std::optional<IpNetwork> network = parseCidr(entry)) {
    return hostIp && inNetwork(*hostIp, network->address, network->prefixBits);
  }
  if (const std::optional<Address> ip = ip_literal::parseHost(entry)) {
    return hostIp && hostIp->family == ip->family && hostIp->bytes == ip->bytes;
  }
  std::string domain = entry;
  std::string entryPort;
  // The port is split at the last colon, so "example.com:8443" applies only to port 8443. An entry
  // without a port applies to every port.
  if (const auto colon = domain.rfind(':'); colon != std::string::npos) {
    entryPort = domain.substr(colon + 1);
    domain.resize(colon);
  }
  if (!entryPort.empty() && entryPort != std::to_string(port)) return false;
  // "*.example.com" becomes ".example.com", which matches "a.example.com" but not "example.com"
  // itself.
  if (domain.starts_with("*.")) domain.erase(0, 1);
  if (domain.starts_with(".")) return host.ends_with(domain);
  // The added dot makes "example.com" match "a.example.com" but not "badexample.com".
  return host == domain || host.ends_with("." + domain);
}

// The value of the first of `names` that is set and not empty, or "".
std::string firstNonEmpty(const Environment& environment,
                          std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // An empty value counts as unset, so NO_PROXY="" falls back to no_proxy.
    if (std::string text = environment(name).value_or(""); !text.empty()) return text;
  }
  return "";
}

bool isLocal(const std::string& host) {
  if (host == "localhost") return true;
  const std::optional<Address> ip = ip_literal::parseHost(host);
  return ip && isLoopback(*ip);
}

// The first entry of the NO_PROXY-style `list` that sends `host` direct, or "".
std::string excludingEntry(const std::string& list, const std::string& host, int port) {
  for (const std::string& item : split(list, ',')) {
    const std::string entry = toLowerAscii(trim(item));
    // Entries are lower-cased to compare with the lower-cased host. The matching entry is returned
    // so that the error in proxyFor can name it.
    if (!entry.empty() && entryExcludes(entry, host, port)) return entry;
  }
  return "";
}

// A proxy setting without a scheme means an http proxy.
std::string proxyUrl(const std::string& setting) {
  return setting.find("://") == std::string::npos ? "http://" + setting : setting;
}

}  // namespace

Result<std::string> proxyFor(std::string_view scheme, std::string_view host, int port,
                             const Environment& environment) {
  const std::string lowerHost = toLowerAscii(host);
  // Local hosts go direct before any proxy setting is read.
  if (isLocal(lowerHost) ||
      !excludingEntry(firstNonEmpty(environment, {"NO_PROXY", "no_proxy"}), lowerHost, port)
           .empty()) {
    return std::string();
  }
  std::string setting;
  // Any other scheme gets no setting and so goes direct.
  if (scheme == "https") {
    setting = firstNonEmpty(environment, {"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    setting = firstNonEmpty(environment, {"HTTP_PROXY", "http_proxy"});
    // The CGI refusal applies only when an http proxy was actually found.
    if (!setting.empty() && !environment("REQUEST_METHOD").value_or("").empty()) {
      return Error("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (setting.empty()) return std::string();
  const std::string proxy = proxyUrl(setting);
  // Only a non-empty NO_PROXY overrules no_proxy. If no_proxy would then exclude the host, the two
  // lists disagree. A host excluded by NO_PROXY itself has already gone direct above.
  if (!firstNonEmpty(environment, {"NO_PROXY"}).empty()) {
    const std::string entry = excludingEntry(environment("no_proxy").value_or(""), lowerHost, port);
    if (!entry.empty()) {
      // The proxy URL goes through withoutPassword so that its credentials never appear in the
      // message.
      return Error("proxy \"" + withoutPassword(proxy) + "\" chosen for " + lowerHost +
                   " would be bypassed because of the no_proxy entry " + entry +
                   "; make NO_PROXY and no_proxy agree");
    }
  }
  return proxy;
}

}  // namespace edge::internal::proxy_rules
