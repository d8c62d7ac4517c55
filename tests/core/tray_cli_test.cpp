#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/process.hpp"
#include "settings/preferences.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

// The command-line tool registers its own status item, so the commands that need one run there
// as in the window.
TEST(CliStatusItem, CommandsThatNeedTheStatusItemRun) {
  char pattern[] = "/tmp/corvanta-tray-cli-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path home = pattern;
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{home};
  // A home of its own: the preference writes land there.
  const auto environment = process::environment_with("HOME", home.string());

  // The preferences' answer: each at its default, but the dot as given.
  const auto answer_with_tray = [](bool visible) {
    Json answer = Json::object();
    for (const Preference& entry : kPreferences)
      answer[std::string(entry.key)] = entry.default_value;
    answer["trayVisible"] = visible;
    return answer.dump() + "\n";
  };
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"update_tray",
        R"({"state":"p2p","statusText":"P2P 直连","connected":true,"daemonOk":true})"},
       0,
       "null\n"},
      {{"app_settings_set", R"({"trayVisible":false})"}, 0, answer_with_tray(false)},
      {{"app_settings_set", R"({"trayVisible":true})"}, 0, answer_with_tray(true)},
      {{"update_tray", R"({"state":"p2p","statusText":"x","connected":1,"daemonOk":true})"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto outcome = process::run({.program = CORVANTA_TEST_CLI,
                                 .args = c.args,
                                 .environment = environment,
                                 .timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(outcome.started) << outcome.start_error;
    EXPECT_EQ(outcome.exit_code, c.exit_code)
        << c.args[0] << " " << c.args[1] << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.args[1];
    if (c.exit_code != 0) {
      EXPECT_NE(outcome.err.find("connected"), std::string::npos) << outcome.err;
    }
  }
}

}  // namespace
}  // namespace corvanta
