#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/escape.h"
#include "common/utf8.h"
#include "edge/error.h"
#include "edge/internal/documents.h"
#include "edge/internal/json.h"
#include "edge/internal/one_line.h"
#include "edge/internal/query_escape.h"
#include "edge/internal/split.h"
#include "edge/internal/url.h"
#include "tests/support/labels.h"

namespace {

using testsupport::PrintTo;

struct TextCase {
  const char* label;
  std::string input;
  std::string expected;
};

std::string caseName(const testing::TestParamInfo<TextCase>& info) { return info.param.label; }

class JsonStringTest : public testing::TestWithParam<TextCase> {};

TEST_P(JsonStringTest, EscapesExactly) {
  EXPECT_EQ(edge::internal::json::quoteString(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringTest,
    testing::Values(TextCase{"empty", "", R"("")"},
                    TextCase{"plain", "plain /path?x=1", R"("plain /path?x=1")"},
                    TextCase{"quotation_mark_and_backslash", "q\"b\\", R"("q\"b\\")"},
                    TextCase{"named_controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
                    TextCase{"other_controls_and_delete", std::string("\0\x01\x1f\x7f", 4),
                             "\"\\u0000\\u0001\\u001f\x7f\""},
                    TextCase{"html_characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
                    TextCase{"valid_utf8", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
                             "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
                    TextCase{"line_and_paragraph_separators", "\xe2\x80\xa8|\xe2\x80\xa9",
                             R"("\u2028|\u2029")"},
                    // Each byte that is not part of valid UTF-8 on its own: a lone continuation
                    // byte, an overlong "/", a surrogate, a truncated sequence, 0xFF.
                    TextCase{"lone_continuation_byte", "a\x80z", R"("a\ufffdz")"},
                    TextCase{"overlong_slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
                    TextCase{"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                    TextCase{"truncated_sequence", "\xe6\x97", R"("\ufffd\ufffd")"},
                    TextCase{"above_last_code_point", "\xf4\x90\x80\x80",
                             R"("\ufffd\ufffd\ufffd\ufffd")"},
                    TextCase{"byte_ff", "\xff", R"("\ufffd")"},
                    TextCase{"replacement_character", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""}),
    caseName);

class QueryEscapeTest : public testing::TestWithParam<TextCase> {};

TEST_P(QueryEscapeTest, EscapesExactly) {
  EXPECT_EQ(edge::internal::queryEscape(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryEscapeTest,
    testing::Values(TextCase{"empty", "", ""}, TextCase{"unreserved", "AZaz09-_.~", "AZaz09-_.~"},
                    TextCase{"url", "https://t1.id.D", "https%3A%2F%2Ft1.id.D"},
                    TextCase{"blank_and_plus", "a b+c", "a+b%2Bc"},
                    TextCase{"json_and_separators", "{\"k\":1}&=%", "%7B%22k%22%3A1%7D%26%3D%25"},
                    TextCase{"control_and_high_bytes", std::string("\0\n\xc3\xa9\xff", 5),
                             "%00%0A%C3%A9%FF"}),
    caseName);

TEST(JsonParseTest, ErrorsNameTheFaultButNotTheDocument) {
  for (const std::string& document :
       std::vector<std::string>{"{\"access_token\":\"s3cret\n\"}", "{\"a\":s3cret}", "s3cret",
                                "{\"access_token\":\"A\"}" + std::string(1, '\0') + "s3cret",
                                "{\"access_token\":5e999s3cret}",
                                "{\"access_token\":\"s3cret\\x\"}",
                                "{\"access_token\":\"s3cret\xff\"}",
                                "{\"access_token\":\"\\ud800s3cret\"}"}) {
    const edge::Result<std::string> parsed = edge::internal::readAccessTokenReply(document);
    ASSERT_FALSE(parsed.ok()) << document;
    EXPECT_TRUE(parsed.error().text().starts_with("parse error at line ")) << parsed.error().text();
    EXPECT_EQ(parsed.error().text().find("s3cret"), std::string::npos) << parsed.error().text();
  }
}

class WithoutPasswordTest : public testing::TestWithParam<TextCase> {};

TEST_P(WithoutPasswordTest, HidesOnlyThePassword) {
  EXPECT_EQ(edge::internal::withoutPassword(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutPasswordTest,
    testing::Values(
        TextCase{"escaped_password", "https://u:p%40ss@h:8/x?q=a@b", "https://u:***@h:8/x?q=a@b"},
        TextCase{"user_only", "http://user@h/x", "http://user@h/x"},
        TextCase{"at_sign_in_query", "https://h/x?u=a:b@c", "https://h/x?u=a:b@c"},
        TextCase{"no_scheme_no_user", "proxy:3128", "proxy:3128"},
        // The parser takes one to three slashes after the scheme.
        TextCase{"three_slashes", "https:///robot:S3cret@tokens.example.test/token?api-version=2.0",
                 "https:///robot:***@tokens.example.test/token?api-version=2.0"},
        TextCase{"one_slash", "https:/robot:S3cret@h/x", "https:/robot:***@h/x"},
        TextCase{"upper_case_scheme", "HTTPS://robot:S3cret@h/a/../b",
                 "HTTPS://robot:***@h/a/../b"},
        TextCase{"empty_user", "https://:S3cret@h/", "https://:***@h/"},
        TextCase{"userinfo_repeated_in_query", "https://robot:S3cret@h/x?robot:S3cret@",
                 "https://robot:***@h/x?robot:S3cret@"},
        // Texts the parser refuses keep their scheme and what follows the last "@".
        TextCase{"refused_port", "http://robot:S3cret@proxy.example.test:99999",
                 "http://***@proxy.example.test:99999"},
        TextCase{"refused_slash_in_password", "http://robot:S3c/ret@h", "http://***@h"},
        TextCase{"refused_at_in_password", "https://robot:S3c@ret@h/", "https://***@h/"},
        TextCase{"no_scheme", "robot:S3cret@h/x", "robot:***@h/x"},
        TextCase{"refused_blank_in_host", "https://bad host/x", "https://bad host/x"}),
    caseName);

// A Location header resolved against the request's URL: the examples of RFC 3986
// section 5.4 with its base URL, normal and abnormal.
class ResolveReferenceTest : public testing::TestWithParam<TextCase> {};

TEST_P(ResolveReferenceTest, ResolvesAsRfc3986Does) {
  EXPECT_EQ(edge::internal::resolveReference("http://a/b/c/d;p?q", GetParam().input).value(),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveReferenceTest,
    testing::Values(TextCase{"other_scheme", "g:h", "g:h"},
                    TextCase{"segment", "g", "http://a/b/c/g"},
                    TextCase{"dot_segment", "./g", "http://a/b/c/g"},
                    TextCase{"trailing_slash", "g/", "http://a/b/c/g/"},
                    TextCase{"absolute_path", "/g", "http://a/g"},
                    TextCase{"network_path", "//g", "http://g"},
                    TextCase{"query_only", "?y", "http://a/b/c/d;p?y"},
                    TextCase{"segment_and_query", "g?y", "http://a/b/c/g?y"},
                    TextCase{"fragment_only", "#s", "http://a/b/c/d;p?q#s"},
                    TextCase{"empty", "", "http://a/b/c/d;p?q"},
                    TextCase{"dot", ".", "http://a/b/c/"}, TextCase{"dot_dot", "..", "http://a/b/"},
                    TextCase{"parent_segment", "../g", "http://a/b/g"},
                    TextCase{"grandparent_segment", "../../g", "http://a/g"},
                    TextCase{"above_the_root", "../../../g", "http://a/g"},
                    TextCase{"absolute_path_with_dot", "/./g", "http://a/g"},
                    TextCase{"absolute_path_above_the_root", "/../g", "http://a/g"},
                    TextCase{"dots_inside_names", "g..", "http://a/b/c/g.."},
                    TextCase{"down_and_up", "g/../h", "http://a/b/c/h"},
                    TextCase{"dot_segments_in_query_stay", "g?y/./x", "http://a/b/c/g?y/./x"}),
    caseName);

TEST(UrlTest, HidesThePasswordInTextsThatQuoteTheUrl) {
  EXPECT_EQ(edge::internal::withoutPasswordOf(
                "invalid proxy address \"http://robot:S3cret@p:99999\": Port number was not a "
                "decimal number between 0 and 65535",
                "http://robot:S3cret@p:99999"),
            "invalid proxy address \"http://***@p:99999\": Port number was not a decimal number "
            "between 0 and 65535");
  EXPECT_EQ(
      edge::internal::withoutPasswordOf(
          "proxy \"foo://robot:S3%40cret@p:1\": only http:// proxies are supported, not foo://",
          "foo://robot:S3%40cret@p:1"),
      "proxy \"foo://robot:***@p:1\": only http:// proxies are supported, not foo://");
  EXPECT_EQ(edge::internal::withoutPasswordOf("login S3@cret or S3%40cret refused",
                                              "http://u:S3%40cret@h/"),
            "login *** or *** refused");
  EXPECT_EQ(edge::internal::withoutPasswordOf("no password here", "http://u@h/"),
            "no password here");
}

TEST(UrlTest, ParsesDefaultPortsAndDecodesUserInformation) {
  const edge::internal::UrlParts parts =
      edge::internal::parseUrl("HTTP://r%40b:p%3Aw@Proxy.Example:3128").value();
  EXPECT_EQ(parts.scheme, "http");
  EXPECT_EQ(parts.host, "proxy.example");
  EXPECT_EQ(parts.port, 3128);
  EXPECT_EQ(parts.user, "r@b");
  EXPECT_EQ(parts.password, "p:w");
  EXPECT_EQ(edge::internal::parseUrl("https://h/x").value().port, 443);
  EXPECT_EQ(edge::internal::parseUrl("http://[::1]:8080/a/./b/../c?x=1#f").value().target,
            "/a/c?x=1");
  EXPECT_EQ(edge::internal::parseUrl("http://[::1]:8080/").value().host, "[::1]");
  EXPECT_EQ(edge::internal::parseUrl("https://h").value().target, "/");
}

// Every reason the URL parser refuses a text for, as `parse "<url>": <reason>` quotes
// it; where a text has several faults, the first the parser meets.
class ParseUrlRefusalTest : public testing::TestWithParam<TextCase> {};

TEST_P(ParseUrlRefusalTest, GivesTheReason) {
  const edge::Result<edge::internal::UrlParts> parsed = edge::internal::parseUrl(GetParam().input);
  ASSERT_FALSE(parsed.ok()) << "parsed with host " << parsed.value().host;
  EXPECT_EQ(parsed.error().text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrlRefusalTest,
    testing::Values(
        TextCase{"no_scheme", "tokens.example.test/token", "Bad scheme"},
        TextCase{"empty_scheme", "://tokens.example.test/", "Bad scheme"},
        TextCase{"scheme_starting_with_a_digit", "1http://tokens.example.test/", "Bad scheme"},
        TextCase{"underscore_in_the_scheme", "ht_tp://tokens.example.test/", "Bad scheme"},
        TextCase{"no_slash_after_the_scheme", "https:tokens.example.test/",
                 "Unsupported number of slashes following scheme"},
        TextCase{"four_slashes_after_the_scheme", "https:////tokens.example.test/",
                 "Unsupported number of slashes following scheme"},
        TextCase{"nothing_after_the_slashes", "https://", "No host part in the URL"},
        TextCase{"only_a_port", "https://:8443/token", "No host part in the URL"},
        TextCase{"only_user_information", "https://robot@/token", "No host part in the URL"},
        TextCase{"ipv6_address_without_its_bracket", "http://[::1/token", "Bad IPv6 address"},
        TextCase{"ipv6_address_that_does_not_parse", "http://[::g]/token", "Bad IPv6 address"},
        TextCase{"empty_ipv6_brackets", "http://[]/token", "Bad IPv6 address"},
        TextCase{"text_after_the_ipv6_bracket", "http://[::1]x/token", "Bad IPv6 address"},
        TextCase{"ipv4_address_in_brackets", "http://[127.0.0.1]/token", "Bad IPv6 address"},
        TextCase{"blank_in_the_host", "https://a b/x", "Bad hostname"},
        TextCase{"percent_in_the_host", "https://tokens%2Eexample.test/", "Bad hostname"},
        TextCase{"backslash_in_the_host", "https://tokens.example.test\\evil/", "Bad hostname"},
        TextCase{"port_that_is_no_number", "https://tokens.example.test:https/",
                 "Port number was not a decimal number between 0 and 65535"},
        TextCase{"negative_port", "https://tokens.example.test:-1/",
                 "Port number was not a decimal number between 0 and 65535"},
        TextCase{"port_past_65535", "https://tokens.example.test:65536/",
                 "Port number was not a decimal number between 0 and 65535"},
        TextCase{"port_of_six_digits", "https://tokens.example.test:000443/",
                 "Port number was not a decimal number between 0 and 65535"},
        TextCase{"second_colon_in_the_authority", "https://tokens.example.test:443:8443/",
                 "Port number was not a decimal number between 0 and 65535"},
        TextCase{"blank_in_the_path", "https://tokens.example.test/a b",
                 "Space or control character in the URL"},
        TextCase{"line_feed_in_the_query", "https://tokens.example.test/x?a=1\nHost:evil",
                 "Space or control character in the URL"},
        TextCase{"delete_in_the_fragment", "https://tokens.example.test/x#\x7f",
                 "Space or control character in the URL"},
        TextCase{"host_checked_before_the_port", "https://a b:99999/", "Bad hostname"},
        TextCase{"port_checked_before_controls", "https://tokens.example.test:99999/a b",
                 "Port number was not a decimal number between 0 and 65535"}),
    caseName);

TEST(UrlTest, ResolvedReferencesKeepTheBaseAuthorityAsWritten) {
  EXPECT_EQ(edge::internal::resolveReference("https://u:p@h:8443/a/b", "c?d").value(),
            "https://u:p@h:8443/a/c?d");
  EXPECT_EQ(edge::internal::resolveReference("https:///u:p@h/a", "/b").value(), "https://u:p@h/b");
}

TEST(SplitTest, KeepsEmptyFieldsAndBlanks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(edge::internal::split("", ','), V{""});
  EXPECT_EQ(edge::internal::split("TOKEN", ','), V{"TOKEN"});
  EXPECT_EQ(edge::internal::split("A, B,,", ','), (V{"A", " B", "", ""}));
  EXPECT_EQ(edge::internal::split(":a:", ':'), (V{"", "a", ""}));
  EXPECT_EQ(edge::internal::split(",", ','), (V{"", ""}));
  EXPECT_EQ(edge::internal::split(" A ;B", ','), V{" A ;B"});
}

TEST(ErrorTest, WrappingWritesContextThenCause) {
  const edge::Error root("connection refused");
  const edge::Error mid("Post \"https://h/connect/token\"", root);
  const edge::Error top("failed to fetch Korvun token", mid);
  EXPECT_EQ(top.text(),
            "failed to fetch Korvun token: Post \"https://h/connect/token\": connection refused");
  EXPECT_EQ(top.message(), "failed to fetch Korvun token");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->text(), "Post \"https://h/connect/token\": connection refused");
  EXPECT_EQ(root.cause(), nullptr);
}

class OneLineTest : public testing::TestWithParam<TextCase> {};

// Each control character and each byte that is not part of valid UTF-8 escaped, every
// other byte unchanged: one line of valid UTF-8, no terminal control, and a text
// without either reads as it was.
TEST_P(OneLineTest, EscapesControlsAndInvalidBytesOnly) {
  EXPECT_EQ(edge::internal::oneLine(edge::Error(GetParam().input)).text(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneLineTest,
    testing::Values(
        TextCase{"empty", "", ""},
        TextCase{"fixed_text", "rpc error: code = PermissionDenied desc = \"x\" \\ 'y'",
                 "rpc error: code = PermissionDenied desc = \"x\" \\ 'y'"},
        TextCase{"forged_lines", "denied\n::error::forged\r\n", "denied\\n::error::forged\\r\\n"},
        TextCase{"named_controls", "\a\b\t\v\f", "\\a\\b\\t\\v\\f"},
        TextCase{"escape_sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
        TextCase{"nul_and_delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        TextCase{"c1_controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", "\\u0080\\u0085\\u009b\\u009f"},
        TextCase{"after_c1", "\xc2\xa0\xc3\xa9 \xe2\x80\xa8", "\xc2\xa0\xc3\xa9 \xe2\x80\xa8"},
        TextCase{"invalid_utf8", "\x9b\xc2 \xff\xc0\x8a", "\\x9b\\xc2 \\xff\\xc0\\x8a"},
        // A status message's percent-decoded %9B%FF%C2%9B: the 8-bit CSI, a byte UTF-8
        // never holds, and the CSI validly encoded.
        TextCase{"csi_raw_and_encoded", "denied \x9b\xff\xc2\x9b[2J",
                 "denied \\x9b\\xff\\u009b[2J"},
        TextCase{"truncated_sequence", "\xe2\x80 end \xf0\x9f\x98",
                 "\\xe2\\x80 end \\xf0\\x9f\\x98"},
        TextCase{"surrogate_and_past_u10ffff", "\xed\xa0\x80\xf4\x90\x80\x80",
                 "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        TextCase{"four_byte_sequence", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}),
    caseName);

// Whatever a byte pair is, its escaped form is valid UTF-8 without a C0 or C1 control.
TEST(OneLineErrorTest, EveryBytePairComesOutAsUtf8WithoutControls) {
  namespace escape = edge::internal::escape;
  namespace utf8 = edge::internal::utf8;
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string text{static_cast<char>(first), static_cast<char>(second)};
      const std::string escaped = escape::escapeControls(text);
      for (std::size_t pos = 0; pos < escaped.size();) {
        const utf8::Decoded decoded = utf8::decode(escaped, pos);
        ASSERT_TRUE(decoded.valid && !escape::isControl(decoded.codePoint))
            << "bytes " << first << " " << second << " gave " << testing::PrintToString(escaped);
        pos += decoded.length;
      }
    }
  }
}

TEST(OneLineErrorTest, KeepsTheChainOfCauses) {
  const edge::Error error("Get \"https://h/\x1b\"", edge::Error("reply\nforged"));
  const edge::Error line = edge::internal::oneLine(error);
  EXPECT_EQ(line.message(), "Get \"https://h/\\x1b\"");
  ASSERT_NE(line.cause(), nullptr);
  EXPECT_EQ(line.cause()->text(), "reply\\nforged");
  EXPECT_EQ(edge::internal::oneLine(edge::Result<int>(7)).value(), 7);
}

// Reading the side a Result does not hold ends the process, naming what was misused.
TEST(ResultDeathTest, ValueOfAnErrorEndsTheProcessNamingTheError) {
  const edge::Result<std::string> error(edge::Error("context", edge::Error("boom")));
  EXPECT_DEATH(static_cast<void>(error.value()),
               "^edge::Result::value\\(\\) called on an error: context: boom\n$");
  EXPECT_DEATH(static_cast<void>(edge::Result<std::string>(edge::Error("gone")).value()),
               "^edge::Result::value\\(\\) called on an error: gone\n$");
}

TEST(ResultDeathTest, ErrorOfAValueEndsTheProcess) {
  const edge::Result<int> value(7);
  EXPECT_DEATH(static_cast<void>(value.error()), "^edge::Result::error\\(\\) called on a value\n$");
}

}  // namespace
