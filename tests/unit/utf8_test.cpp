#include <gtest/gtest.h>

#include <string_view>

#include "util/utf8.hpp"

namespace {

TEST(Utf8Trim, DropsUnicodeWhiteSpaceAndStopsAtOtherOrIllFormedBytes) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\u00a0\u3000x y\u2003\u2028", "x y"},      // two-, three-byte spaces at both ends
      {"\u200bx\u200b", "\u200bx\u200b"},          // a zero-width space is no white space
      {"\xa0x\xc2", "\xa0x\xc2"},                  // a lone continuation, a cut lead byte
      {" \xe3\x80 x", "\xe3\x80 x"},               // a cut sequence ends the leading run
      {"x \xc2\xa0\xa0", "x \xc2\xa0\xa0"},        // a stray byte after a space stays
      {"caf\xc3\xa9\xe2\x80\x80", "caf\xc3\xa9"},  // U+2000 after a two-byte letter
  };
  for (const auto& c : cases) EXPECT_EQ(util::trim_unicode_space(c.text), c.trimmed) << c.text;
}

}  // namespace
