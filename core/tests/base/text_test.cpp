/*
 * Checks the text helpers against literal inputs and results, using tables where one input goes
 * through several related functions. The Unicode helpers get multi-byte characters and broken
 * UTF-8, the ASCII ones get characters they must leave alone, and the count helpers get numbers
 * around the 64-bit limit. The tests share no state and need no order.
 */
#include "zarvo_core/base/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo_fakes/test_support.hpp"

using namespace zarvo_core::text;
using zarvo_fakes::error_of;

TEST(UnicodeText, CountsTrimsAndLowers) {
  EXPECT_EQ(char_count("éééé"), 4u);
  EXPECT_EQ(first_chars("ééé", 2), "éé");
  EXPECT_EQ(first_chars("abc", 10), "abc");
  EXPECT_EQ(trim_unicode("\u3000 \t name \u00a0\n"), "name");
  EXPECT_EQ(trim_unicode(" \u2003 "), "");
  EXPECT_EQ(split_unicode_whitespace("-Xss1m  -Dx=1\u2003-Dy"), (std::vector<std::string>{"-Xss1m", "-Dx=1", "-Dy"}));
  EXPECT_TRUE(split_unicode_whitespace(" \t ").empty());
  // A Σ that ends a word becomes ς and the one that starts it σ, so lowering has to look at the
  // neighbouring letters and not at one character at a time.
  EXPECT_EQ(unicode_lower("ÉLAN Straße ΣΑΣ"), "élan straße σας");
}

TEST(UnicodeText, MalformedBytesAreNeitherValidNorBlank) {
  struct Case {
    std::string bytes;
    bool valid;
    bool blank;
    std::string repaired;
  };
  // EF BF BD is the replacement character U+FFFD. The cut character is replaced once, but each of
  // the surrogate's three bytes gets its own, so a repaired text can grow. A bad byte makes a text
  // not blank even between spaces.
  const std::vector<Case> cases = {
      {"", true, true, ""},
      {" \u2003\t", true, true, " \u2003\t"},
      {"a\u00e9", true, false, "a\u00e9"},
      {"a\xC3", false, false, "a\xEF\xBF\xBD"},             // cut in the middle of a character
      {" \xFF ", false, false, " \xEF\xBF\xBD "},           // a byte that starts nothing
      {"\xED\xA0\x80", false, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(is_blank(c.bytes), c.blank) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.repaired) << c.bytes;
  }
  // A test that fails stops the walk.
  int seen = 0;
  // The callback returns false at U+0085, which counts as white space, so three code points are
  // seen and the last two are not.
  EXPECT_FALSE(every_code_point("ab\u0085cd", [&](char32_t c) { return ++seen, !is_unicode_white_space(c); }));
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(is_control(U'\u0085'));
  EXPECT_FALSE(is_control(U'\u200B'));  // a format character, not a control
}

TEST(AsciiText, CaseAndTrimming) {
  EXPECT_EQ(to_lower_ascii("HTTPS://Ex.COM/ÄB"), "https://ex.com/Äb");  // only ASCII letters change
  EXPECT_TRUE(equal_ignore_ascii_case("DA39a3ee", "da39A3EE"));
  EXPECT_FALSE(equal_ignore_ascii_case("abc", "abcd"));
  EXPECT_EQ(trim_ascii(" \t value \r\n"), "value");
  EXPECT_EQ(trim_ascii(" \r\n"), "");
  EXPECT_EQ(trim_ascii("--x--", "-"), "x");
}

TEST(AsciiText, JoinPutsTheSeparatorOnlyBetweenParts) {
  const std::vector<std::string> parts{"mods", "", "a.jar"};
  EXPECT_EQ(join(parts, "/"), "mods//a.jar");
  EXPECT_EQ(join(std::span(parts).first(1), "/"), "mods");
  EXPECT_EQ(join({}, ", "), "");
}

// A path segment and a form value keep the same letters and digits and differ in a space, '*', '~' and '+'; every
// other byte, a NUL and each byte of a UTF-8 character included, is %XX in upper-case hex.
TEST(AsciiText, PercentEncodingOfPathSegmentsAndFormValues) {
  struct Case {
    std::string text;
    std::string segment;
    std::string form;
  };
  // The control bytes are built with an explicit length of 3, because a plain literal would end at
  // its leading NUL.
  for (const Case& c : {
           Case{"", "", ""},
           Case{"Az09-._", "Az09-._", "Az09-._"},
           Case{"a b", "a%20b", "a+b"},
           Case{"*~+", "%2A~%2B", "*%7E%2B"},
           Case{R"(["fabric"])", "%5B%22fabric%22%5D", "%5B%22fabric%22%5D"},
           Case{"k=v&x/y?#%", "k%3Dv%26x%2Fy%3F%23%25", "k%3Dv%26x%2Fy%3F%23%25"},
           Case{std::string("\0\n\x7f", 3), "%00%0A%7F", "%00%0A%7F"},
           Case{"é", "%C3%A9", "%C3%A9"},
       }) {
    EXPECT_EQ(url_segment(c.text), c.segment) << c.text;
    EXPECT_EQ(form_component(c.text), c.form) << c.text;
  }
}

TEST(Counts, ABoundIsNamedInWholeSecondsWhereItHasThem) {
  using namespace std::chrono_literals;
  EXPECT_EQ(duration_text(30s), "30 s");
  // 1500 ms is no whole number of seconds and keeps its unit, while 0 ms divides evenly and
  // becomes 0 s.
  EXPECT_EQ(duration_text(1500ms), "1500 ms");
  EXPECT_EQ(duration_text(0ms), "0 s");
}

TEST(Counts, OnlyPlainDigitsThatFitAreACount) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> count;
    bool too_large;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits. "Too large" is said only of
  // text made of digits alone: the last case has too many digits as well, but its x makes it no
  // count at all.
  for (const Case& c : {
           Case{"0", 0, false},
           Case{"1024", 1024, false},
           Case{"18446744073709551615", 18446744073709551615ull, false},
           Case{"18446744073709551616", std::nullopt, true},
           Case{"99999999999999999999999", std::nullopt, true},
           Case{"", std::nullopt, false},
           Case{"-1", std::nullopt, false},
           Case{"+1", std::nullopt, false},
           Case{" 12", std::nullopt, false},
           Case{"12 ", std::nullopt, false},
           Case{"1.5", std::nullopt, false},
           Case{"0x10", std::nullopt, false},
           Case{"99999999999999999999x", std::nullopt, false},
       }) {
    EXPECT_EQ(decimal_count(c.text), c.count) << c.text;
    EXPECT_EQ(is_too_large_count(c.text), c.too_large) << c.text;
  }
}
