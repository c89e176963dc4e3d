#include "cli/int_syntax.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>

namespace {

using cli::IntSyntaxError;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Left in the output variable before parsing, to show it is untouched on error.
constexpr int64_t kUntouched = 777;

struct IntCase {
  std::string text;
  IntSyntaxError error;
  int64_t value;  // expected output; kUntouched for errors
};

std::ostream& operator<<(std::ostream& os, const IntCase& c) { return os << '"' << c.text << '"'; }

IntCase accepts(std::string text, int64_t value) {
  return {std::move(text), IntSyntaxError::kNone, value};
}
IntCase rejects(std::string text, IntSyntaxError error) {
  return {std::move(text), error, kUntouched};
}

class ParseInt64Test : public testing::TestWithParam<IntCase> {};

TEST_P(ParseInt64Test, ParsesOrRejects) {
  int64_t out = kUntouched;
  EXPECT_EQ(cli::parseInt64(GetParam().text, out), GetParam().error);
  EXPECT_EQ(out, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Bases, ParseInt64Test,
                         testing::Values(accepts("0", 0), accepts("-0", 0), accepts("+0", 0),
                                         accepts("00", 0), accepts("42", 42), accepts("+42", 42),
                                         accepts("-42", -42), accepts("0x1F", 31),
                                         accepts("0Xab", 171), accepts("-0xFf", -255),
                                         accepts("0o17", 15), accepts("0O17", 15),
                                         accepts("-0o7", -7), accepts("0b101", 5),
                                         accepts("0B11", 3), accepts("+0b0", 0), accepts("010", 8),
                                         accepts("-017", -15), accepts("0777", 511)));

INSTANTIATE_TEST_SUITE_P(
    Underscores, ParseInt64Test,
    testing::Values(accepts("1_000", 1000), accepts("1_2_3", 123), accepts("0x_1F", 31),
                    accepts("0xdead_beef", 0xdeadbeef), accepts("0o_7", 7), accepts("0b_1_0", 2),
                    accepts("0_10", 8), accepts("-1_0", -10), rejects("_1", IntSyntaxError::kParse),
                    rejects("1_", IntSyntaxError::kParse), rejects("1__0", IntSyntaxError::kParse),
                    rejects("0x_", IntSyntaxError::kParse), rejects("0x1_", IntSyntaxError::kParse),
                    rejects("0x__1", IntSyntaxError::kParse), rejects("0_", IntSyntaxError::kParse),
                    rejects("-_1", IntSyntaxError::kParse), rejects("_", IntSyntaxError::kParse)));

INSTANTIATE_TEST_SUITE_P(
    Malformed, ParseInt64Test,
    testing::Values(rejects("", IntSyntaxError::kParse), rejects("+", IntSyntaxError::kParse),
                    rejects("-", IntSyntaxError::kParse), rejects("0x", IntSyntaxError::kParse),
                    rejects("0o", IntSyntaxError::kParse), rejects("0b", IntSyntaxError::kParse),
                    rejects("08080", IntSyntaxError::kParse), rejects("09", IntSyntaxError::kParse),
                    rejects("0o8", IntSyntaxError::kParse),
                    rejects("0b102", IntSyntaxError::kParse),
                    rejects("0x1g", IntSyntaxError::kParse), rejects("12a", IntSyntaxError::kParse),
                    rejects("+-1", IntSyntaxError::kParse), rejects("--1", IntSyntaxError::kParse),
                    rejects(" 1", IntSyntaxError::kParse), rejects("1 ", IntSyntaxError::kParse),
                    rejects("1.0", IntSyntaxError::kParse),
                    rejects("0x-1", IntSyntaxError::kParse)));

INSTANTIATE_TEST_SUITE_P(
    Limits, ParseInt64Test,
    testing::Values(accepts("9223372036854775807", kMax), accepts("-9223372036854775808", kMin),
                    accepts("0x7fffffffffffffff", kMax), accepts("-0x8000000000000000", kMin),
                    accepts("-0o1000000000000000000000", kMin),
                    rejects("9223372036854775808", IntSyntaxError::kRange),
                    rejects("-9223372036854775809", IntSyntaxError::kRange),
                    rejects("0x8000000000000000", IntSyntaxError::kRange),
                    rejects("18446744073709551615", IntSyntaxError::kRange),
                    rejects("-18446744073709551616", IntSyntaxError::kRange),
                    rejects("0b1" + std::string(64, '0'), IntSyntaxError::kRange)));

// The scan stops at the first of overflow (of the 64-bit magnitude) and an
// invalid character; underscores and then the int64_t range are judged after.
INSTANTIATE_TEST_SUITE_P(Precedence, ParseInt64Test,
                         testing::Values(rejects("99999999999999999999x", IntSyntaxError::kRange),
                                         rejects("x99999999999999999999", IntSyntaxError::kParse),
                                         rejects("9x9999999999999999999", IntSyntaxError::kParse),
                                         rejects("99999999999999999999_", IntSyntaxError::kRange),
                                         rejects("_99999999999999999999", IntSyntaxError::kRange),
                                         rejects("0x1__00000000000000000", IntSyntaxError::kRange),
                                         rejects("18446744073709551615x", IntSyntaxError::kParse),
                                         rejects("9223372036854775808_", IntSyntaxError::kParse),
                                         rejects("9_223_372_036_854_775_808",
                                                 IntSyntaxError::kRange)));

}  // namespace
