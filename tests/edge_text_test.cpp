#include <gtest/gtest.h>

#include <string>

#include "edge/error.h"
#include "edge/internal/documents.h"
#include "edge/internal/json.h"
#include "edge/internal/query_escape.h"
#include "edge/internal/split.h"
#include "edge/internal/url.h"

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

class JsonStringTest : public testing::TestWithParam<TextCase> {};

TEST_P(JsonStringTest, EscapesExactly) {
  EXPECT_EQ(edge::json::quoteString(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringTest,
    testing::Values(
        TextCase{"", R"("")"},
        TextCase{"plain /path?x=1", R"("plain /path?x=1")"},
        TextCase{"q\"b\\", R"("q\"b\\")"},
        TextCase{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        TextCase{std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        TextCase{"<a&b>", R"("\u003ca\u0026b\u003e")"},
        TextCase{"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        TextCase{"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        // Each byte that is not part of valid UTF-8 on its own: a lone continuation
        // byte, an overlong "/", a surrogate, a truncated sequence, 0xFF.
        TextCase{"a\x80z", R"("a\ufffdz")"},
        TextCase{"\xc0\xaf", R"("\ufffd\ufffd")"},
        TextCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        TextCase{"\xe6\x97", R"("\ufffd\ufffd")"},
        TextCase{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        TextCase{"\xff", R"("\ufffd")"},
        TextCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""}));

class QueryEscapeTest : public testing::TestWithParam<TextCase> {};

TEST_P(QueryEscapeTest, EscapesExactly) {
  EXPECT_EQ(edge::queryEscape(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryEscapeTest,
    testing::Values(TextCase{"", ""},
                    TextCase{"AZaz09-_.~", "AZaz09-_.~"},
                    TextCase{"https://t1.id.D", "https%3A%2F%2Ft1.id.D"},
                    TextCase{"a b+c", "a+b%2Bc"},
                    TextCase{"{\"k\":1}&=%", "%7B%22k%22%3A1%7D%26%3D%25"},
                    TextCase{std::string("\0\n\xc3\xa9\xff", 5), "%00%0A%C3%A9%FF"}));

TEST(JsonParseTest, ErrorsNameTheFaultButNotTheDocument) {
  for (const char* document : {"{\"access_token\":\"s3cret\n\"}", "{\"a\":s3cret}", "s3cret"}) {
    const edge::Result<std::string> parsed = edge::readAccessTokenReply(document);
    ASSERT_FALSE(parsed.ok()) << document;
    EXPECT_TRUE(parsed.error().text().starts_with("parse error at line ")) << parsed.error().text();
    EXPECT_EQ(parsed.error().text().find("s3cret"), std::string::npos) << parsed.error().text();
  }
}

TEST(UrlTest, HidesOnlyThePassword) {
  EXPECT_EQ(edge::withoutPassword("https://u:p%40ss@h:8/x?q=a@b"), "https://u:***@h:8/x?q=a@b");
  EXPECT_EQ(edge::withoutPassword("http://user@h/x"), "http://user@h/x");
  EXPECT_EQ(edge::withoutPassword("https://h/x?u=a:b@c"), "https://h/x?u=a:b@c");
  EXPECT_EQ(edge::withoutPassword("proxy:3128"), "proxy:3128");
}

TEST(UrlTest, ParsesDefaultPortsAndDecodesUserInformation) {
  const edge::UrlParts parts = edge::parseUrl("HTTP://r%40b:p%3Aw@Proxy.Example:3128").value();
  EXPECT_EQ(parts.scheme, "http");
  EXPECT_EQ(parts.host, "proxy.example");
  EXPECT_EQ(parts.port, 3128);
  EXPECT_EQ(parts.user, "r@b");
  EXPECT_EQ(parts.password, "p:w");
  EXPECT_EQ(edge::parseUrl("https://h/x").value().port, 443);
  EXPECT_EQ(edge::parseUrl("https://a b/x").error().text(), "Bad hostname");
}

TEST(SplitTest, KeepsEmptyFieldsAndBlanks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(edge::split("", ','), V{""});
  EXPECT_EQ(edge::split("TOKEN", ','), V{"TOKEN"});
  EXPECT_EQ(edge::split("A, B,,", ','), (V{"A", " B", "", ""}));
  EXPECT_EQ(edge::split(":a:", ':'), (V{"", "a", ""}));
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

TEST(ResultTest, HoldsValueOrError) {
  const edge::Result<int> value(7);
  const edge::Result<int> error(edge::Error("boom"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), 7);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().text(), "boom");
}

}  // namespace
