#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "edge/authenticate.h"
#include "edge/internal/base64url.h"
#include "tests/support/labels.h"

namespace {

using testsupport::PrintTo;

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Half a second past a whole second, so "exactly 60 s ahead" is strictly not before.
const system_clock::time_point kNow{seconds(1'700'000'000) + milliseconds(500)};

std::string base64Url(const std::string& bytes) { return edge::internal::encodeBase64Url(bytes); }

std::string token(const std::string& payloadJson) {
  return "eyJhbGciOiJSUzI1NiJ9." + base64Url(payloadJson) + ".c2lnbmF0dXJl";
}

std::string expIn(long long secondsAhead) {
  return token(R"({"exp":)" + std::to_string(1'700'000'000LL + secondsAhead) + "}");
}

struct TokenCase {
  const char* label;
  std::string token;
  bool valid;
};

class TokenLifetimeTest : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenLifetimeTest, JudgesExpiry) {
  EXPECT_EQ(edge::internal::isTokenValidForMoreThanOneMinute(GetParam().token, kNow),
            GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenLifetimeTest,
    testing::Values(
        TokenCase{"ahead_61_s", expIn(61), true}, TokenCase{"ahead_60_s", expIn(60), false},
        TokenCase{"ahead_59_s", expIn(59), false}, TokenCase{"in_the_past", expIn(-3600), false},
        TokenCase{"fraction_61_9", token(R"({"exp":1700000061.9})"), true},
        TokenCase{"fraction_60_9", token(R"({"exp":1700000060.9})"), false},
        TokenCase{"exp_as_string", token(R"({"exp":"1700000100"})"), false},
        TokenCase{"exp_missing", token(R"({"iat":1})"), false},
        TokenCase{"exp_wrong_case", token(R"({"EXP":1800000000})"), false},
        TokenCase{"exp_negative", token(R"({"exp":-5})"), false},
        TokenCase{"exp_int64_max", token(R"({"exp":9223372036854775807})"), true},
        TokenCase{"exp_int64_min", token(R"({"exp":-9223372036854775808})"), false},
        TokenCase{"exp_beyond_int64", token(R"({"exp":9223372036854775808})"), false},
        TokenCase{"exp_1e19", token(R"({"exp":1e19})"), false},
        TokenCase{"payload_null", token("null"), false},
        TokenCase{"payload_array", token("[1800000000]"), false},
        TokenCase{"payload_number", token("1800000000"), false},
        TokenCase{"payload_text", token(R"("exp")"), false},
        TokenCase{"payload_not_json", token("{exp:1800000000}"), false},
        TokenCase{"trailing_equals", "a." + base64Url(R"({"exp":1800000000})") + "=.c", false},
        TokenCase{"length_remainder_one", "a." + base64Url(R"({"exp":1800000000})") + "A.c", false},
        TokenCase{"standard_alphabet", "a." + base64Url(R"({"exp":1800000000,"x":"??>"})") + ".c",
                  true},
        TokenCase{"plus_slash_rejected", "a.eyJleHAiOjE4MDAwMDAwMDAsIngiOiI/Pz4ifQ.c", false},
        TokenCase{"empty_first_and_third", "." + base64Url(R"({"exp":1800000000})") + ".", true},
        TokenCase{"four_segments", expIn(120) + ".x", false},
        TokenCase{"two_segments", "a." + base64Url(R"({"exp":1800000000})"), false},
        TokenCase{"no_dot", base64Url(R"({"exp":1800000000})"), false},
        TokenCase{"empty", "", false},
        TokenCase{"garbage_after_nul",
                  token(std::string(R"({"exp":1900000000})") + '\0' + "this is not JSON"), false},
        TokenCase{"last_exp_counts", token(R"({"exp":1900000000,"exp":"soon"})"), false},
        TokenCase{"ignored_huge_number", token(R"({"iat":1e999,"exp":1800000000})"), true},
        TokenCase{"exp_1e999", token(R"({"exp":1e999})"), false},
        TokenCase{"exp_exponent_form", token(R"({"exp":1.8e9})"), true}),
    [](const testing::TestParamInfo<TokenCase>& info) { return info.param.label; });

TEST(TokenLifetimeClockTest, ReadsTheWallClock) {
  const auto now =
      std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const auto at = [](long long exp) { return token("{\"exp\":" + std::to_string(exp) + "}"); };
  EXPECT_TRUE(edge::internal::isTokenValidForMoreThanOneMinute(at(now + 63)));
  EXPECT_FALSE(edge::internal::isTokenValidForMoreThanOneMinute(at(now + 60)));
}

TEST(Base64UrlTest, EncodesUnpaddedUrlSafe) {
  EXPECT_EQ(edge::internal::encodeBase64Url(""), "");
  EXPECT_EQ(edge::internal::encodeBase64Url("a"), "YQ");
  EXPECT_EQ(edge::internal::encodeBase64Url("ab"), "YWI");
  EXPECT_EQ(edge::internal::encodeBase64Url("abc"), "YWJj");
  EXPECT_EQ(edge::internal::encodeBase64Url("\xfb\xff"), "-_8");
}

TEST(Base64UrlTest, DecodesUnpaddedUrlSafeOnly) {
  EXPECT_EQ(edge::internal::decodeBase64Url("").value(), "");
  EXPECT_EQ(edge::internal::decodeBase64Url("YQ").value(), "a");
  EXPECT_EQ(edge::internal::decodeBase64Url("YWI").value(), "ab");
  EXPECT_EQ(edge::internal::decodeBase64Url("YWJj").value(), "abc");
  EXPECT_EQ(edge::internal::decodeBase64Url("-_8").value(), "\xfb\xff");
  EXPECT_FALSE(edge::internal::decodeBase64Url("YQ=="));
  EXPECT_FALSE(edge::internal::decodeBase64Url("YWJjZ"));
  EXPECT_FALSE(edge::internal::decodeBase64Url("+/8"));
  EXPECT_FALSE(edge::internal::decodeBase64Url("YW\nJj"));
}

}  // namespace
