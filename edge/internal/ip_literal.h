#pragma once

// The one test of whether a host is an IP address rather than a name. Sockets,
// certificates, URLs and NO_PROXY all take the same texts as addresses: what inet_pton
// reads, IPv4 in four dotted decimal parts and IPv6 in RFC 4291's text forms. A zone
// ("fe80::1%eth0") is never part of one, since neither URLs nor certificates carry it.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace edge::internal::ip_literal {

enum class Family { kIpv4, kIpv6 };

struct Address {
  Family family = Family::kIpv4;
  std::array<unsigned char, 16> bytes{};  // network order; IPv4 in the first 4

  // 4 or 16: how many of `bytes` the address has.
  std::size_t size() const { return family == Family::kIpv4 ? 4 : 16; }
};

// `text` as an IPv4 or IPv6 address; nothing when it is anything else (a name,
// brackets, a zone, blanks, junk).
std::optional<Address> parse(std::string_view text);

// A host as URLs and NO_PROXY write it: parse() of what is between the brackets of
// "[…]", otherwise of `host` itself.
std::optional<Address> parseHost(std::string_view host);

}  // namespace edge::internal::ip_literal
