/*
 * Decides whether a text is an IPv4 or IPv6 address by handing it to inet_pton, first as IPv4 and
 * then as IPv6. parseHost strips the URL brackets first.
 */
#include "edge/internal/ip_literal.h"

#include <arpa/inet.h>

#include <string>

namespace edge::internal::ip_literal {

std::optional<Address> parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;  // inet_pton stops there
  const std::string terminated(text);
  Address address;
  // inet_pton fills only the first 4 bytes for IPv4; family keeps its default of kIpv4.
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.family = Family::kIpv6;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::optional<Address> parseHost(std::string_view host) {
  // "[]" is not stripped (its size is 2) and fails in parse(). Example: "[::1]" is parsed as
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return parse(host);
}

}  // namespace edge::internal::ip_literal
