#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "edge/internal/proxy_rules.h"
#include "tests/support/labels.h"
#include "tests/support/outcome.h"

namespace {

using testsupport::PrintTo;

struct ProxyCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> env;
  std::string scheme;
  std::string host;
  int port;
  std::string expected;  // "=<proxy or empty for direct>" or "!<error>"
};

class ProxyForTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, DecidesLikeTheEnvironmentSays) {
  const ProxyCase& c = GetParam();
  const auto environment = [&c](const char* name) -> std::optional<std::string> {
    for (const auto& [key, setting] : c.env) {
      if (key == name) return setting;
    }
    return std::nullopt;
  };
  const edge::Result<std::string> proxy =
      edge::internal::proxy_rules::proxyFor(c.scheme, c.host, c.port, environment);
  EXPECT_EQ(testsupport::outcome(proxy), c.expected);
}

const char* kProxy = "http://proxy.example.test:3128";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyForTest,
    testing::Values(
        ProxyCase{"none", {}, "https", "t1.ec.d", 443, "="},
        ProxyCase{"https_upper",
                  {{"HTTPS_PROXY", kProxy}},
                  "https",
                  "t1.ec.d",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"https_lower",
                  {{"https_proxy", kProxy}},
                  "https",
                  "t1.ec.d",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"upper_wins",
                  {{"HTTPS_PROXY", "http://u:1"}, {"https_proxy", "http://l:2"}},
                  "https",
                  "h",
                  443,
                  "=http://u:1"},
        ProxyCase{"empty_upper_falls_back",
                  {{"HTTPS_PROXY", ""}, {"https_proxy", "http://l:2"}},
                  "https",
                  "h",
                  443,
                  "=http://l:2"},
        ProxyCase{"no_scheme_means_http",
                  {{"HTTPS_PROXY", "proxy:3128"}},
                  "https",
                  "h",
                  443,
                  "=http://proxy:3128"},
        ProxyCase{"http_proxy_not_for_https", {{"HTTP_PROXY", kProxy}}, "https", "h", 443, "="},
        ProxyCase{"all_proxy_ignored",
                  {{"ALL_PROXY", kProxy}, {"all_proxy", kProxy}},
                  "http",
                  "h",
                  80,
                  "="},
        ProxyCase{"http_upper",
                  {{"HTTP_PROXY", kProxy}},
                  "http",
                  "metadata.google.internal",
                  80,
                  std::string("=") + kProxy},
        ProxyCase{"cgi_refuses_http_proxy",
                  {{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}},
                  "http",
                  "h",
                  80,
                  "!refusing to use HTTP_PROXY value in CGI environment"},
        ProxyCase{"cgi_empty_method",
                  {{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", ""}},
                  "http",
                  "h",
                  80,
                  std::string("=") + kProxy},
        ProxyCase{"cgi_https_unaffected",
                  {{"HTTPS_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}},
                  "https",
                  "h",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"cgi_excluded_host",
                  {{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}, {"NO_PROXY", "h"}},
                  "http",
                  "h",
                  80,
                  "="},
        ProxyCase{"localhost_direct", {{"HTTPS_PROXY", kProxy}}, "https", "localhost", 443, "="},
        ProxyCase{"loopback_direct", {{"HTTPS_PROXY", kProxy}}, "https", "127.0.0.9", 443, "="},
        ProxyCase{"ipv6_loopback_direct", {{"HTTPS_PROXY", kProxy}}, "https", "[::1]", 443, "="},
        ProxyCase{
            "no_proxy_star", {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "*"}}, "https", "h", 443, "="},
        ProxyCase{"no_proxy_domain_and_subdomain",
                  {{"HTTPS_PROXY", kProxy}, {"no_proxy", "other, korvun.cloud"}},
                  "https",
                  "t1.ec.korvun.cloud",
                  443,
                  "="},
        ProxyCase{"no_proxy_domain_itself",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "korvun.cloud"}},
                  "https",
                  "korvun.cloud",
                  443,
                  "="},
        ProxyCase{"no_proxy_not_a_suffix_label",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "vun.cloud"}},
                  "https",
                  "korvun.cloud",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_leading_dot_subdomains_only",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", ".korvun.cloud"}},
                  "https",
                  "korvun.cloud",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_wildcard_subdomain",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "*.korvun.cloud"}},
                  "https",
                  "t1.ec.korvun.cloud",
                  443,
                  "="},
        ProxyCase{"no_proxy_case_insensitive",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "KORVUN.Cloud"}},
                  "https",
                  "T1.ec.korvun.cloud",
                  443,
                  "="},
        ProxyCase{"no_proxy_port_match",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "h:443"}},
                  "https",
                  "h",
                  443,
                  "="},
        ProxyCase{"no_proxy_port_mismatch",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "h:8443"}},
                  "https",
                  "h",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_cidr",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}},
                  "https",
                  "10.1.2.3",
                  443,
                  "="},
        ProxyCase{"no_proxy_cidr_outside",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/8"}},
                  "https",
                  "11.1.2.3",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_ip",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "192.0.2.1"}},
                  "https",
                  "192.0.2.1",
                  443,
                  "="},
        // A network that is not well formed is no network at all, never a wider one.
        ProxyCase{"no_proxy_cidr_without_length",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/"}},
                  "https",
                  "192.0.2.7",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_cidr_plus_sign",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "192.0.2.0/+24"}},
                  "https",
                  "192.0.2.7",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_cidr_minus_zero",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/-0"}},
                  "https",
                  "192.0.2.7",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_cidr_blank_length",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "10.0.0.0/ 0"}},
                  "https",
                  "192.0.2.7",
                  443,
                  std::string("=") + kProxy},
        ProxyCase{"no_proxy_cidr_zero_length",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "0.0.0.0/0"}},
                  "https",
                  "192.0.2.7",
                  443,
                  "="},
        ProxyCase{"no_proxy_ipv6_cidr",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "2001:db8::/32"}},
                  "https",
                  "[2001:db8::5]",
                  443,
                  "="},
        ProxyCase{"no_proxy_upper_wins",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "h"}, {"no_proxy", "other"}},
                  "https",
                  "h",
                  443,
                  "="},
        // A proxy that only the overruled lower-case list would bypass is refused, for
        // every scheme; the password stays out of the message.
        ProxyCase{"no_proxy_lower_would_bypass",
                  {{"HTTPS_PROXY", "http://u:secret@p:1"},
                   {"NO_PROXY", "other"},
                   {"no_proxy", " other, .Example.TEST "}},
                  "https",
                  "t1.example.test",
                  443,
                  "!proxy \"http://u:***@p:1\" chosen for t1.example.test would be bypassed "
                  "because of the no_proxy entry .example.test; make NO_PROXY and no_proxy "
                  "agree"},
        ProxyCase{"no_proxy_lower_would_bypass_http",
                  {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "other"}, {"no_proxy", "*"}},
                  "http",
                  "h",
                  80,
                  std::string("!proxy \"") + kProxy +
                      "\" chosen for h would be bypassed because of the no_proxy entry *; make "
                      "NO_PROXY and no_proxy agree"},
        ProxyCase{"no_proxy_lower_alone_is_followed",
                  {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", ""}, {"no_proxy", "h"}},
                  "https",
                  "h",
                  443,
                  "="}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return info.param.label; });

}  // namespace
