// The proxy decision under NO_PROXY: input lines are NO_PROXY, the host and the port.
// Beyond running every input, it checks that an entry holding "/" sends an IP address
// direct only when it is a well-formed network that holds the address.

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <optional>

#include "edge/internal/proxy_rules.h"
#include "edge/internal/split.h"
#include "fuzz/check.h"

namespace {

// An IP address in network byte order. bits is 32 for IPv4, which fills only the first four bytes,
// or 128 for IPv6; networkHolds compares bits so that the two families never match each other.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

// One pair of surrounding brackets is stripped, so "[::1]" parses as IPv6. IPv4 is tried first,
// then IPv6; a host name, or any other text, gives nothing.
std::optional<Address> parseAddress(std::string text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  Address address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.bits = 32;
  } else if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.bits = 128;
  } else {
    return std::nullopt;
  }
  return address;
}

// Spaces and tabs go from both ends. A blank or empty item gives "", which the caller skips.
std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// `entry` is "<address>/<digits>" with a length that fits and holds `host`.
bool networkHolds(const std::string& entry, const Address& host) {
  // The caller passes only entries that hold "/", so slash is a real position and the digits start
  // just after it.
  const std::size_t slash = entry.find('/');
  const std::optional<Address> network = parseAddress(entry.substr(0, slash));
  const std::string_view digits = std::string_view(entry).substr(slash + 1);
  int length = -1;
  // Refused: a network of the other family, an empty length or one with non-digits (this also
  // keeps out a '-' that from_chars would accept), a length that overflows int, and one beyond 32
  // or 128. A length of 0 is accepted and holds every address of its family.
  if (!network || network->bits != host.bits || digits.empty() ||
      digits.find_first_not_of("0123456789") != std::string_view::npos ||
      std::from_chars(digits.data(), digits.data() + digits.size(), length).ec != std::errc() ||
      length > host.bits) {
    return false;
  }
  for (int bit = 0; bit < length; ++bit) {
    // Bits count from the top of each byte. For bit 9, the byte is 1 and the mask is 0x80 >> 1 =
    // 0x40.
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((host.bytes[bit / 8] & mask) != (network->bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool isLoopback(const Address& address) {
  if (address.bits == 32) return address.bytes[0] == 127;
  std::array<unsigned char, 16> loopback{};
  loopback[15] = 1;
  return address.bytes == loopback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::vector<std::string> lines = edge::internal::split(fuzz::asText(data, size), '\n');
  if (lines.size() != 3) return 0;
  for (const std::string& line : lines) {
    if (line.find('\0') != std::string::npos) return 0;  // environment values are C strings
  }
  const std::string& noProxy = lines[0];
  const std::string& host = lines[1];
  int port = 0;
  // The result of from_chars is ignored. A failed or overflowing parse leaves port 0, and trailing
  // text is dropped, so "443x" gives 443.
  std::from_chars(lines[2].data(), lines[2].data() + lines[2].size(), port);
  // Only HTTPS_PROXY and NO_PROXY are set. An empty decision therefore means the host goes direct.
  const auto environment = [&noProxy](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HTTPS_PROXY") return "http://proxy.test:3128";
    if (std::string_view(name) == "NO_PROXY") return noProxy;
    return std::nullopt;
  };
  const edge::Result<std::string> proxy =
      edge::internal::proxy_rules::proxyFor("https", host, port, environment);
  fuzz::check(proxy.ok(), "an https proxy decision failed");
  const std::optional<Address> address = parseAddress(host);
  // The check covers only hosts that are sent direct, are IP addresses and are not loopback.
  if (!proxy.value().empty() || !address || isLoopback(*address)) return 0;

  // onlyNetworks stays true only while every non-empty entry holds "/". An entry without one could
  // send the host direct by itself, so its presence drops the check.
  bool onlyNetworks = true;
  bool held = false;
  for (const std::string& item : edge::internal::split(noProxy, ',')) {
    const std::string entry = trimmed(item);
    if (entry.empty()) continue;
    if (entry.find('/') == std::string::npos) {
      onlyNetworks = false;
    } else {
      held = held || networkHolds(entry, *address);
    }
  }
  fuzz::check(!onlyNetworks || held, "sent direct by no network that holds the address",
              noProxy + " / " + host);
  return 0;
}
