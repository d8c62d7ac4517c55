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

// What a daemon or a script may put in a text must not reach a terminal as a control: escape
// sequences, BEL, CR, NUL, DEL and the C1 controls (CSI is U+009B) become visible escapes.
TEST(Utf8, EscapeControlsLeavesNothingATerminalWouldObey) {
  const std::string with_nul("a\0b", 3);
  struct Case {
    std::string text;
    bool keep_line_breaks;
    std::string expected;
  };
  const Case cases[] = {
      {"\x1b[2J\x1b]0;title\x07清屏", true, "\\u001b[2J\\u001b]0;title\\u0007清屏"},
      {"第一行\r\n第二行\n\t缩进", true, "第一行\\u000d\n第二行\n\t缩进"},
      {"第一行\n第二行", false, "第一行\\u000a第二行"},
      {with_nul, true, "a\\u0000b"},
      {"del\x7f c1\xc2\x9b[31m nbsp\xc2\xa0 é", true, "del\\u007f c1\\u009b[31m nbsp\xc2\xa0 é"},
      {"纯文本 😀", true, "纯文本 😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_controls(c.text, c.keep_line_breaks), c.expected);
  }
}

TEST(Utf8, SizeTextNamesCapsAsPeopleDo) {
  EXPECT_EQ(size_text(1u << 20), "1 MiB");
  EXPECT_EQ(size_text(256u << 10), "256 KiB");
  EXPECT_EQ(size_text(1000), "1000 字节");
}

}  // namespace
}  // namespace corvanta::utf8
