/*
 * Checks byte for byte how the text helpers repair UTF-8, map case and fold for search, then how
 * the URL helpers decode queries, percent-encode, parse numbers and split targets. Most non-ASCII
 * text is written as hex escapes, so the expected bytes are visible. Some literals are split after
 * an escape because a hex escape swallows every hex digit that follows.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vx {
namespace {

TEST(Text, RepairsInvalidUtf8OneReplacementPerIllFormedRun) {
  // EF BF BD is the replacement character U+FFFD. E2 82 is a proper start of a three-byte sequence
  // and counts as one run, while C0 can start nothing and AF cannot stand alone, which makes two.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                  // truncated sequence: one replacement
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong lead is never valid
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_valid_utf8(in), out);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(in)));
  }
}

TEST(Text, FullUnicodeCaseMapping) {
  EXPECT_EQ(unicode_lower("ABBA"), "abba");
  EXPECT_EQ(unicode_lower("\xC3\x89lan"), "\xC3\xA9lan");                 // Élan
  // Lowercasing looks at position: a sigma ending a word becomes CF 82, whereas search folding
  // below expects CF 83.
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");       // ΟΣ: final sigma
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                      // İ: two code points
  EXPECT_EQ(unicode_upper("stra\xC3\x9F" "e"), "STRASSE");                // ß grows
  EXPECT_EQ(unicode_upper("\xC3\xA9"), "\xC3\x89");
  EXPECT_EQ(unicode_lower("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Text, SearchFoldingForgivesCaseAndMarks) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"Mar\xC3\xA9 Alta", "mare alta"},                      // Maré
           Case{"\xC3\x89LODIE", "elodie"},                             // ÉLODIE
           Case{"Bj\xC3\xB6rk \xC3\x98rsted", "bjork orsted"},         // Björk Ørsted
           Case{"\xC3\x86ther \xC5\x92uvre", "aether oeuvre"},          // Æther Œuvre
           Case{"Stra\xC3\x9F" "e \xE1\xBA\x9E", "strasse ss"},          // Straße ẞ
           Case{"\xC5\x81\xC3\xB3" "d\xC5\xBA \xC4\x90or\xC4\x91" "e", "lodz dorde"},  // Łódź Đorđe
           Case{"Cafe\xCC\x81", "cafe"},                                // e + combining acute
           Case{"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83"},                 // ΟΣ: one sigma for both forms
           Case{"A\0b", "a\0b"},                                         // field separators stay
           Case{"a\xFF", "a\xEF\xBF\xBD"},
       }) {
    // strlen stops at the embedded NUL, so "A\0b" measures 1 and gets 2 added to reach 3. The test
    // looks only at index 1, so a one-byte entry would be taken for this case and read past its
    // end.
    EXPECT_EQ(search_fold(std::string_view(c.in, std::strlen(c.in) + (c.in[1] == '\0' ? 2 : 0))),
              std::string(c.out, std::strlen(c.out) + (c.out[1] == '\0' ? 2 : 0)))
        << c.in;
  }
}

}  // namespace
}  // namespace vx

#include "util/url.h"

namespace vx {
namespace {

TEST(Url, DecodesQueriesBothWays) {
  const auto local = parse_query("q=a%20b+c&x&%41=1&q=%zz%4&id=%C3%A9&e=", false);
  EXPECT_EQ(local.at("q"), "%zz%4") << "a later duplicate wins; odd % stays literal";
  EXPECT_EQ(local.at("%41"), "1") << "keys are not decoded";
  EXPECT_EQ(local.at("id"), "\xC3\xA9");
  EXPECT_EQ(local.at("e"), "");
  // A key without "=" gives no entry, while "e=" gives an empty value.
  EXPECT_EQ(local.count("x"), 0u);
  EXPECT_EQ(parse_query("q=a%20b+c", false).at("q"), "a b+c");
  // The flag decides whether a plus sign means a space.
  EXPECT_EQ(parse_query("q=a%20b+c", true).at("q"), "a b c");
  // Decoded bytes are repaired as UTF-8 as well: FF becomes U+FFFD and 41 becomes "A".
  EXPECT_EQ(percent_decode("%FF%41", false), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(percent_encode("Sigur Rós/ä~.-_"), "Sigur%20R%C3%B3s%2F%C3%A4~.-_");
}

TEST(Url, NumbersTakeAnOptionalPlusAndNothingElse) {
  EXPECT_EQ(parse_u64("+42"), 42u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  // One more than the largest 64-bit value is refused and does not wrap to 0.
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_u64("-1"), std::nullopt);
  EXPECT_EQ(parse_u64(" 1"), std::nullopt);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  // The first question mark splits the target; later ones belong to the query.
  const auto t = split_target("/rest/getAlbum?id=1?2");
  EXPECT_EQ(t.path, "/rest/getAlbum");
  EXPECT_EQ(t.query, "id=1?2");
}

}  // namespace
}  // namespace vx
