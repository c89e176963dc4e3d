// The redirect policy alone: for each reply to a request of a chain, the request that
// follows or the text the chain ends with. No sockets; the network tests of the HTTP
// client (http_client_test.cpp) check that the requests go out as decided.

#include <gtest/gtest.h>

#include <string>

#include "edge/internal/redirect_policy.h"
#include "tests/support/labels.h"
#include "tests/support/outcome.h"

namespace {

using edge::internal::redirect_policy::Hop;
using testsupport::PrintTo;

// A request as the client sends it: a GET without a body, any other method with one.
Hop sent(const std::string& method, const std::string& url, bool withAuthorization = true) {
  const bool sendBody = method != "GET";
  return Hop{method,
             url,
             edge::internal::parseUrl(url).value(),
             sendBody ? "form=secret" : "",
             sendBody,
             withAuthorization};
}

// "<method> <url> with the body|without a body, with|without Authorization", or
// "(not followed)".
std::string describe(const std::optional<Hop>& hop) {
  if (!hop) return "(not followed)";
  return hop->method + " " + hop->url +
         (hop->sendBody ? " with the body \"" + hop->body + "\"" : " without a body") +
         (hop->withAuthorization ? ", with Authorization" : ", without Authorization");
}

struct RedirectCase {
  const char* label;
  Hop first;
  Hop current;   // the request redirected, the `requests`-th of the chain
  int requests;  // how many requests the chain has sent
  unsigned status;
  std::string location;
  std::string expected;  // "=" and describe() of what follows, or "!" and the error
};

class RedirectPolicyTest : public testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectPolicyTest, DecidesWhatFollows) {
  const RedirectCase& c = GetParam();
  EXPECT_EQ(testsupport::outcome(edge::internal::redirect_policy::follow(c.first, c.current,
                                                                         c.requests, c.status,
                                                                         c.location),
                                 describe),
            c.expected);
}

const std::string kStart = "https://tokens.example.test/start";
const std::string kEnd = "https://tokens.example.test/end";
const std::string kGetStart = "Get \"" + kStart + "\": ";
const std::string kPostStart = "Post \"" + kStart + "\": ";
const std::string kPostWithBody = " with the body \"form=secret\"";
const std::string kGetOnward = "=GET " + kEnd + " without a body";

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectPolicyTest,
    testing::Values(
        // The method and body of the next request.
        RedirectCase{"moved_permanently_becomes_a_get", sent("POST", kStart), sent("POST", kStart),
                     1, 301, "/end", kGetOnward + ", with Authorization"},
        RedirectCase{"found_becomes_a_get", sent("POST", kStart), sent("POST", kStart), 1, 302,
                     "/end", kGetOnward + ", with Authorization"},
        RedirectCase{"see_other_becomes_a_get", sent("PUT", kStart), sent("PUT", kStart), 1, 303,
                     "/end", kGetOnward + ", with Authorization"},
        RedirectCase{"temporary_redirect_repeats_the_post", sent("POST", kStart),
                     sent("POST", kStart), 1, 307, "/end",
                     "=POST " + kEnd + kPostWithBody + ", with Authorization"},
        RedirectCase{"permanent_redirect_repeats_the_post", sent("POST", kStart),
                     sent("POST", kStart), 1, 308, "/end",
                     "=POST " + kEnd + kPostWithBody + ", with Authorization"},
        RedirectCase{"temporary_redirect_repeats_the_get_an_earlier_redirect_made",
                     sent("POST", kStart), sent("GET", "https://tokens.example.test/moved"), 2, 307,
                     "/end", kGetOnward + ", with Authorization"},
        // Replies that end the chain.
        RedirectCase{"multiple_choices_is_not_followed", sent("GET", kStart), sent("GET", kStart),
                     1, 300, "/end", "=(not followed)"},
        RedirectCase{"not_modified_is_not_followed", sent("GET", kStart), sent("GET", kStart), 1,
                     304, "/end", "=(not followed)"},
        RedirectCase{"ok_is_not_followed", sent("GET", kStart), sent("GET", kStart), 1, 200, "/end",
                     "=(not followed)"},
        RedirectCase{"redirect_without_location_is_not_followed", sent("GET", kStart),
                     sent("GET", kStart), 1, 302, "", "=(not followed)"},
        // The Location resolved against the current request's URL.
        RedirectCase{"relative_location_resolves_against_the_current_url", sent("GET", kStart),
                     sent("GET", "https://tokens.example.test/a/b/moved?q=1"), 2, 302, "../end?x=1",
                     "=GET https://tokens.example.test/a/end?x=1 without a body, with "
                     "Authorization"},
        RedirectCase{"network_path_location_keeps_the_scheme", sent("GET", kStart),
                     sent("GET", kStart), 1, 302, "//sub.tokens.example.test/end",
                     "=GET https://sub.tokens.example.test/end without a body, with "
                     "Authorization"},
        // Authorization: the first request's scheme, port and host or a subdomain of it.
        RedirectCase{"subdomain_keeps_authorization", sent("GET", kStart), sent("GET", kStart), 1,
                     302, "https://sub.tokens.example.test/end",
                     "=GET https://sub.tokens.example.test/end without a body, with "
                     "Authorization"},
        RedirectCase{"other_port_drops_authorization", sent("GET", kStart), sent("GET", kStart), 1,
                     302, "https://tokens.example.test:8443/end",
                     "=GET https://tokens.example.test:8443/end without a body, without "
                     "Authorization"},
        RedirectCase{"default_port_written_out_keeps_authorization", sent("GET", kStart),
                     sent("GET", kStart), 1, 302, "https://tokens.example.test:443/end",
                     "=GET https://tokens.example.test:443/end without a body, with "
                     "Authorization"},
        RedirectCase{"other_host_drops_authorization", sent("GET", kStart), sent("GET", kStart), 1,
                     302, "https://elsewhere.example.test/end",
                     "=GET https://elsewhere.example.test/end without a body, without "
                     "Authorization"},
        RedirectCase{"name_ending_like_the_host_drops_authorization", sent("GET", kStart),
                     sent("GET", kStart), 1, 302, "https://eviltokens.example.test/end",
                     "=GET https://eviltokens.example.test/end without a body, without "
                     "Authorization"},
        RedirectCase{"parent_domain_drops_authorization",
                     sent("GET", "https://sub.tokens.example.test/start"),
                     sent("GET", "https://sub.tokens.example.test/start"), 1, 302, kEnd,
                     kGetOnward + ", without Authorization"},
        RedirectCase{"other_scheme_drops_authorization",
                     sent("GET", "http://tokens.example.test:8080/start"),
                     sent("GET", "http://tokens.example.test:8080/start"), 1, 302,
                     "https://tokens.example.test:8080/end",
                     "=GET https://tokens.example.test:8080/end without a body, without "
                     "Authorization"},
        RedirectCase{"authorization_once_dropped_stays_dropped", sent("GET", kStart),
                     sent("GET", "https://elsewhere.example.test/away", false), 2, 307,
                     "https://tokens.example.test/back",
                     "=GET https://tokens.example.test/back without a body, without "
                     "Authorization"},
        RedirectCase{"authorization_is_judged_against_the_first_host", sent("GET", kStart),
                     sent("GET", "https://a.tokens.example.test/moved"), 2, 302,
                     "https://b.tokens.example.test/end",
                     "=GET https://b.tokens.example.test/end without a body, with Authorization"},
        // Refused redirects, reported for the request that was redirected.
        RedirectCase{"https_to_http_is_refused_with_the_password_masked", sent("GET", kStart),
                     sent("GET", kStart), 1, 302,
                     "http://robot:pw-Z7q@tokens.example.test:8080/end",
                     "!" + kGetStart +
                         "refusing to follow a redirect from https to http: "
                         "\"http://robot:***@tokens.example.test:8080/end\""},
        RedirectCase{"https_to_http_is_refused_in_a_chain_that_began_with_http",
                     sent("GET", "http://tokens.example.test/start"),
                     sent("GET", "https://robot:pw@tokens.example.test/secure"), 2, 302,
                     "http://tokens.example.test/end",
                     "!Get \"https://robot:***@tokens.example.test/secure\": refusing to follow a "
                     "redirect from https to http: \"http://tokens.example.test/end\""},
        RedirectCase{"http_to_http_is_followed", sent("GET", "http://metadata.example.test/start"),
                     sent("GET", "http://metadata.example.test/start"), 1, 302, "/end",
                     "=GET http://metadata.example.test/end without a body, with Authorization"},
        RedirectCase{"body_to_another_host_is_refused", sent("POST", kStart), sent("POST", kStart),
                     1, 307, "https://elsewhere.example.test/end",
                     "!" + kPostStart +
                         "refusing to send the request body to another origin: "
                         "\"https://elsewhere.example.test/end\""},
        RedirectCase{"body_to_another_port_is_refused", sent("POST", kStart), sent("POST", kStart),
                     1, 308, "https://tokens.example.test:8443/end",
                     "!" + kPostStart +
                         "refusing to send the request body to another origin: "
                         "\"https://tokens.example.test:8443/end\""},
        RedirectCase{"body_to_a_subdomain_is_refused", sent("POST", kStart), sent("POST", kStart),
                     1, 307, "https://sub.tokens.example.test/end",
                     "!" + kPostStart +
                         "refusing to send the request body to another origin: "
                         "\"https://sub.tokens.example.test/end\""},
        RedirectCase{"body_to_another_scheme_on_the_same_port_is_refused",
                     sent("POST", "http://tokens.example.test:8443/start"),
                     sent("POST", "http://tokens.example.test:8443/start"), 1, 307,
                     "https://tokens.example.test:8443/end",
                     "!Post \"http://tokens.example.test:8443/start\": refusing to send the "
                     "request body to another origin: \"https://tokens.example.test:8443/end\""},
        RedirectCase{"post_after_a_302_may_go_elsewhere_as_a_get", sent("POST", kStart),
                     sent("POST", kStart), 1, 302, "https://elsewhere.example.test/end",
                     "=GET https://elsewhere.example.test/end without a body, without "
                     "Authorization"},
        RedirectCase{"get_after_a_307_may_go_elsewhere", sent("GET", kStart), sent("GET", kStart),
                     1, 307, "https://elsewhere.example.test/end",
                     "=GET https://elsewhere.example.test/end without a body, without "
                     "Authorization"},
        // Locations that are no URL or no http(s) URL.
        RedirectCase{"location_that_is_no_url_is_refused_with_the_password_masked",
                     sent("GET", kStart), sent("GET", kStart), 1, 302,
                     "https://robot:pw-Z7q@bad host/end",
                     "!" + kGetStart +
                         "failed to parse Location header \"https://***@bad host/end\": Bad "
                         "hostname"},
        RedirectCase{"other_scheme_is_refused_for_where_it_leads", sent("GET", kStart),
                     sent("GET", kStart), 1, 302, "ftp://files.example.test/end",
                     "!Get \"ftp://files.example.test/end\": unsupported protocol scheme \"ftp\""},
        // The limit: ten requests in a chain, reported for where the tenth redirect leads
        // and for the first request's method.
        RedirectCase{"ninth_redirect_is_followed", sent("GET", kStart), sent("GET", kStart), 9, 302,
                     "/end", kGetOnward + ", with Authorization"},
        RedirectCase{"tenth_redirect_is_refused", sent("POST", kStart),
                     sent("GET", "https://tokens.example.test/again"), 10, 302, "/end",
                     "!Post \"" + kEnd + "\": stopped after 10 redirects"},
        RedirectCase{"refusal_comes_before_the_limit", sent("GET", kStart), sent("GET", kStart), 10,
                     302, "http://tokens.example.test/end",
                     "!" + kGetStart +
                         "refusing to follow a redirect from https to http: "
                         "\"http://tokens.example.test/end\""},
        RedirectCase{"limit_comes_before_the_scheme_check", sent("GET", kStart),
                     sent("GET", kStart), 10, 302, "ftp://files.example.test/end",
                     "!Get \"ftp://files.example.test/end\": stopped after 10 redirects"}),
    [](const testing::TestParamInfo<RedirectCase>& info) { return info.param.label; });

}  // namespace
