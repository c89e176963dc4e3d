#include "cli/quote.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct QuoteCase {
  std::string what;
  std::string input;
  std::string expected;
};

std::ostream& operator<<(std::ostream& os, const QuoteCase& c) { return os << c.what; }

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesAndEscapes) {
  EXPECT_EQ(cli::quote(GetParam().input), GetParam().expected);
}

// Inputs spell multi-byte characters as UTF-8 byte escapes so that each case
// shows exactly which bytes are quoted.
INSTANTIATE_TEST_SUITE_P(
    Ascii, QuoteTest,
    testing::Values(QuoteCase{"empty", "", R"("")"},
                    QuoteCase{"plain", "Hello, world ~!", R"("Hello, world ~!")"},
                    QuoteCase{"double quote", R"(say "hi")", R"("say \"hi\"")"},
                    QuoteCase{"backslash", R"(C:\dir\)", R"("C:\\dir\\")"},
                    QuoteCase{"single quote", "it's", R"("it's")"},
                    QuoteCase{"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{"nul", std::string("a\0z", 3), R"("a\x00z")"},
                    QuoteCase{"other controls", "\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
                    QuoteCase{"delete", "x\x7f", R"("x\x7f")"}));

INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, QuoteTest,
    testing::Values(QuoteCase{"stray continuation",
                              "a\x80"
                              "z",
                              R"("a\x80z")"},
                    QuoteCase{"never-valid bytes", "\xc0\xc1\xf5\xff", R"("\xc0\xc1\xf5\xff")"},
                    QuoteCase{"overlong two-byte slash", "\xc0\xaf", R"("\xc0\xaf")"},
                    QuoteCase{"overlong three-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
                    QuoteCase{"overlong four-byte", "\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},
                    QuoteCase{"surrogate U+D800", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"surrogate U+DFFF", "\xed\xbf\xbf", R"("\xed\xbf\xbf")"},
                    QuoteCase{"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                    QuoteCase{"truncated at end", "\xe6\x97", R"("\xe6\x97")"},
                    QuoteCase{"truncated before ASCII", "\xf0\x9f\x98z", R"("\xf0\x9f\x98z")"},
                    QuoteCase{"truncated before valid", "\xe6\xc3\xa9", "\"\\xe6\xc3\xa9\""}));

INSTANTIATE_TEST_SUITE_P(
    NonPrintable, QuoteTest,
    testing::Values(QuoteCase{"C1 control U+0085", "\xc2\x85", R"("\u0085")"},
                    QuoteCase{"no-break space", "\xc2\xa0", R"("\u00a0")"},
                    QuoteCase{"soft hyphen", "\xc2\xad", R"("\u00ad")"},
                    QuoteCase{"unassigned U+0378", "\xcd\xb8", R"("\u0378")"},
                    QuoteCase{"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
                    QuoteCase{"line separator", "\xe2\x80\xa8", R"("\u2028")"},
                    QuoteCase{"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
                    QuoteCase{"private use U+E000", "\xee\x80\x80", R"("\ue000")"},
                    QuoteCase{"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
                    QuoteCase{"astral format U+1D173", "\xf0\x9d\x85\xb3", R"("\U0001d173")"},
                    QuoteCase{"just past CJK Ext H", "\xf0\xb2\x8e\xb0", R"("\U000323b0")"},
                    QuoteCase{"language tag U+E0001", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
                    QuoteCase{"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}));

INSTANTIATE_TEST_SUITE_P(
    Printable, QuoteTest,
    testing::Values(QuoteCase{"latin", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
                    QuoteCase{"combining mark", "e\xcc\x81", "\"e\xcc\x81\""},
                    QuoteCase{"japanese", "\xe6\x97\xa5\xe6\x9c\xac",
                              "\"\xe6\x97\xa5\xe6\x9c\xac\""},
                    QuoteCase{"hangul block start", "\xea\xb0\x80", "\"\xea\xb0\x80\""},
                    QuoteCase{"replacement character", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
                    QuoteCase{"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                    QuoteCase{"CJK Ext B block start", "\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},
                    QuoteCase{"CJK Ext H block end", "\xf0\xb2\x8e\xaf", "\"\xf0\xb2\x8e\xaf\""}));

}  // namespace
