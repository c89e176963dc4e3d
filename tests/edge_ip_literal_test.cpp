/*
 * Runs ip_literal::parse and parseHost on the same texts, showing each result as its family plus
 * its bytes in hex, so that one string compare covers the family and all the bytes. parse accepts
 * only bare IPv4 dotted quads and IPv6 text. parseHost also accepts one pair of brackets around
 * either family. Zone IDs, ports, leading zeros, surrounding blanks, embedded NUL bytes and host
 * names yield no address from either function.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "edge/internal/ip_literal.h"
#include "tests/support/labels.h"

namespace {

using edge::internal::ip_literal::Address;
using edge::internal::ip_literal::Family;
using testsupport::PrintTo;

struct IpLiteralCase {
  const char* label;
  std::string_view text;
  std::string parsed;      // "" for no address, otherwise "v4 " or "v6 " and the bytes in hex
  std::string parsedHost;  // the same for parseHost
};

// No address shows as "", the same text the cases use for a rejection.
std::string shown(const std::optional<Address>& address) {
  if (!address) return "";
  std::string text = address->family == Family::kIpv4 ? "v4 " : "v6 ";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < address->size(); ++i) {
    // The high nibble comes first, so byte 0xc0 gives 'c' and then '0'.
    text += kHex[address->bytes[i] >> 4];
    text += kHex[address->bytes[i] & 0xF];
  }
  return text;
}

// Every text goes through both functions, and the two results are compared separately.
class IpLiteralTest : public testing::TestWithParam<IpLiteralCase> {};

TEST_P(IpLiteralTest, TellsAddressesFromEverythingElse) {
  EXPECT_EQ(shown(edge::internal::ip_literal::parse(GetParam().text)), GetParam().parsed);
  EXPECT_EQ(shown(edge::internal::ip_literal::parseHost(GetParam().text)), GetParam().parsedHost);
}

// ::1 is fifteen zero bytes followed by 01.
constexpr const char* kLoopback6 = "v6 00000000000000000000000000000001";

// "TrailingNul" passes an explicit length of 11, so the view holds the NUL and the "x" after the
// address, and both functions see them. "Ipv6WithIpv4Tail" places the dotted quad in the last four
// of the 16 bytes. "BracketedIpv4" shows that parseHost accepts brackets around IPv4 too.
INSTANTIATE_TEST_SUITE_P(
    Texts, IpLiteralTest,
    testing::Values(
        IpLiteralCase{"Ipv4", "192.0.2.7", "v4 c0000207", "v4 c0000207"},
        IpLiteralCase{"Ipv4Zeros", "0.0.0.0", "v4 00000000", "v4 00000000"},
        IpLiteralCase{"Ipv4Loopback", "127.0.0.12", "v4 7f00000c", "v4 7f00000c"},
        IpLiteralCase{"Ipv6Loopback", "::1", kLoopback6, kLoopback6},
        IpLiteralCase{"Ipv6Full", "2001:db8:0:0:0:0:0:5", "v6 20010db8000000000000000000000005",
                      "v6 20010db8000000000000000000000005"},
        IpLiteralCase{"Ipv6Compressed", "2001:db8::5", "v6 20010db8000000000000000000000005",
                      "v6 20010db8000000000000000000000005"},
        IpLiteralCase{"Ipv6UpperCase", "2001:DB8::A", "v6 20010db800000000000000000000000a",
                      "v6 20010db800000000000000000000000a"},
        IpLiteralCase{"Ipv6WithIpv4Tail", "::ffff:192.0.2.7", "v6 00000000000000000000ffffc0000207",
                      "v6 00000000000000000000ffffc0000207"},
        IpLiteralCase{"BracketedIpv6", "[::1]", "", kLoopback6},
        IpLiteralCase{"BracketedIpv4", "[192.0.2.7]", "", "v4 c0000207"},
        IpLiteralCase{"UnclosedBracket", "[::1", "", ""},
        IpLiteralCase{"EmptyBrackets", "[]", "", ""},
        IpLiteralCase{"BracketsTwice", "[[::1]]", "", ""},
        IpLiteralCase{"ZoneId", "fe80::1%eth0", "", ""},
        IpLiteralCase{"BracketedZoneId", "[fe80::1%25eth0]", "", ""},
        IpLiteralCase{"HostName", "t1.ec.us.korvun.cloud", "", ""},
        IpLiteralCase{"Localhost", "localhost", "", ""},
        IpLiteralCase{"NameLikeAnAddress", "192.0.2.7x", "", ""},
        IpLiteralCase{"Ipv4ThreeParts", "192.0.2", "", ""},
        IpLiteralCase{"Ipv4PartTooLarge", "192.0.2.256", "", ""},
        IpLiteralCase{"Ipv4LeadingZero", "192.0.2.07", "", ""},
        IpLiteralCase{"Ipv4WithPort", "192.0.2.7:443", "", ""},
        IpLiteralCase{"Ipv6TwoGaps", "2001::db8::5", "", ""},
        IpLiteralCase{"LeadingBlank", " 192.0.2.7", "", ""},
        IpLiteralCase{"TrailingNul", std::string_view("192.0.2.7\0x", 11), "", ""},
        IpLiteralCase{"Empty", "", "", ""}),
    [](const testing::TestParamInfo<IpLiteralCase>& info) { return info.param.label; });

}  // namespace
