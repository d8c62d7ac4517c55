/*
 * Pins the text functions behind the installer: shell quoting, AppleScript escaping, recognising a
 * cancel, and wording a failure. They are tested on strings alone, without files or processes. A
 * command passes through two layers in a fixed order, as each word is first quoted for the shell
 * and the whole line is then escaped for the AppleScript literal.
 */
#include <gtest/gtest.h>

#include "installer/script_text.hpp"

namespace corvanta::installer {
namespace {

// A single quote cannot be escaped inside single quotes, so the word is closed, the quote is added
// in double quotes, and the word is reopened. An empty word becomes '' so that it still counts as
// an argument.
TEST(InstallerText, ShellQuoteClosesAndReopensAroundSingleQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/bin/bash", "'/bin/bash'"},
      {"", "''"},
      {"it's", R"('it'"'"'s')"},
      {"''", R"(''"'"''"'"'')"},
      {R"(a "b" \c $d `e`)", R"('a "b" \c $d `e`')"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted) << word;
}

// In the input \" the backslash is doubled first and the quote then gains its own, giving \\\". In
// the reverse order the result would be \\\\", whose bare quote would end the literal early.
TEST(InstallerText, AppleScriptEscapeDoublesBackslashesBeforeQuotingQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      // The backslash added before a quote must not be doubled again.
      {R"(\")", R"(\\\")"},
      {R"('"'"')", R"('\"'\"')"},
  };
  for (const auto& [line, escaped] : cases) EXPECT_EQ(applescript_escape(line), escaped) << line;
}

TEST(InstallerText, AppleScriptSourceAroundTheCommandLine) {
  std::string line = install_command_line("/R es/it's/install-daemon.sh", "/R es/it's");
  EXPECT_EQ(line, R"('/bin/bash' '/R es/it'"'"'s/install-daemon.sh' '/R es/it'"'"'s')");
  EXPECT_EQ(administrator_applescript(line),
            R"(do shell script "'/bin/bash' '/R es/it'\"'\"'s/install-daemon.sh' )"
            R"('/R es/it'\"'\"'s'" with administrator privileges)");
}

// Each invalid byte becomes one U+FFFD, which keeps the command line valid UTF-8.
TEST(InstallerText, PathsThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(install_command_line("/r\xff/install-daemon.sh", "/r\xff"),
            "'/bin/bash' '/r\uFFFD/install-daemon.sh' '/r\uFFFD'");
}

// Either marker is enough by itself, but it must match exactly: a small "u" or a double "l" does
// not count.
TEST(InstallerText, CancelMarkersAnywhereInStandardError) {
  EXPECT_TRUE(reports_cancel("0:87: execution error: User canceled. (-128)"));
  EXPECT_TRUE(reports_cancel("something -128 something"));
  EXPECT_TRUE(reports_cancel("User canceled"));
  EXPECT_FALSE(reports_cancel("user cancelled"));
  EXPECT_FALSE(reports_cancel("-12 8"));
  EXPECT_FALSE(reports_cancel(""));
}

TEST(InstallerText, FailureTextTrimsAndCutsTheDetail) {
  std::string thousand_ascii(1000, 'x');
  std::string thousand_chinese;
  for (int i = 0; i < 1000; ++i) thousand_chinese += "字";
  std::string three_hundred_chinese;
  for (int i = 0; i < 300; ++i) three_hundred_chinese += "字";

  struct Case {
    const char* name;
    std::string err;
    std::string out;
    std::string expected;
  };
  // The first text is standard error and the second standard output. The brackets appear only if
  // something is left after trimming, which also removes the ideographic space U+3000. The limit
  // counts characters: 300 bytes would hold only 100 of the three-byte 字. Trimming comes before
  // the cut, as otherwise the four leading blanks would leave 296 letters.
  const Case cases[] = {
      {"both_empty", "", "", "安装失败："},
      {"only_space", " \n\t", "\u3000\n", "安装失败："},
      {"stderr_trimmed", "\n  launchctl: 无法加载\r\n", "", "安装失败：launchctl: 无法加载"},
      {"stdout_detail", "bad", "  step 3\n", "安装失败：bad（step 3）"},
      {"detail_without_reason", "", "done\n", "安装失败：（done）"},
      {"detail_cut_to_300_scalars", "e", thousand_ascii,
       "安装失败：e（" + std::string(300, 'x') + "）"},
      {"cut_counts_characters_not_bytes", "e", thousand_chinese,
       "安装失败：e（" + three_hundred_chinese + "）"},
      {"cut_after_trim", "e", "\n\n  " + thousand_ascii,
       "安装失败：e（" + std::string(300, 'x') + "）"},
      {"invalid_utf8_replaced", "bad\xff", "\xc3", "安装失败：bad\uFFFD（\uFFFD）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_failure_text(c.err, c.out), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvanta::installer
