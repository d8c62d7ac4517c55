#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::utf8 {
namespace {

const std::string kR = "\xEF\xBF\xBD";

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"plain 中文", "plain 中文"},
                                         {"a\xFF"
                                          "b",
                                          "a" + kR + "b"},
                                         {"\xC0\xAF", kR + kR},           // overlong
                                         {"\xED\xA0\x80", kR + kR + kR},  // surrogate
                                         {"\xE4\xB8", kR},                // cut short at the end
                                         {"\xE4\xB8x", kR + "x"},         // cut short before ASCII
                                         {"\xF4\x90\x80\x80", kR + kR + kR + kR}}) {  // > U+10FFFF
    EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.in;
  }
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("\xF4\x8F\xBF\xBF"));  // U+10FFFF, the last scalar value
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\u3000\t 值 \u00A0\n"), "值");
  EXPECT_EQ(trim(" \u3000 "), "");
  // A zero-width space is not white space; invalid bytes stop the trim.
  EXPECT_EQ(trim("\u200B值 "), "\u200B值");
  EXPECT_EQ(trim(" \xFF "), "\xFF");
}

TEST(Utf8, FirstScalarsCountsCharactersNotBytes) {
  EXPECT_EQ(first_scalars("中文ab", 3), "中文a");
  EXPECT_EQ(first_scalars("中文", 5), "中文");
  EXPECT_EQ(first_scalars("中文", 0), "");
  EXPECT_EQ(first_scalars("😀x", 1), "😀");
}

}  // namespace
}  // namespace corvanta::utf8
