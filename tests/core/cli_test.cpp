#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "app/commands.hpp"
#include "bridge/command.hpp"
#include "daemon/client.hpp"
#include "installer/installer.hpp"
#include "scratch_env_cli.hpp"

namespace corvanta::testing {
namespace {

// corvantactl as a script sees it: exit status, standard output, standard error.
class Cli : public ::testing::Test {
 protected:
  // The temporary HOME is added with emplace, which leaves a HOME already given by the caller in
  // place. Without it the command would look at the home folder of whoever runs the tests.
  CliResult run(const std::vector<std::string>& args,
                std::map<std::string, std::optional<std::string>> environment = {}) {
    environment.emplace("HOME", home.path().string());
    return run_cli(args, environment);
  }
  TempFolder home;
};

// ARGS must be exactly one JSON object: an array, a string, broken text, and a second value after
// the first ("{} {}") are all refused. The last row nests 60000 arrays inside an object, which has
// to end in an ordinary error and not in a stack overflow.
TEST_F(Cli, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"daemon_status", "[1]"},
      {"daemon_status", "not json"},
      {"daemon_status", "\"text\""},
      {"daemon_status", "{} {}"},
      {"--bogus", "daemon_status"},
      {"--resource-dir"},
      {"daemon_status", "{}", "extra"},
      {"daemon_status", R"({"a":)" + std::string(60000, '[') + std::string(60000, ']') + "}"},
  };
  for (const auto& args : cases) {
    std::string shown;
    // Brackets around each argument keep an empty list and arguments containing spaces apart in
    // the trace.
    for (const auto& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    auto result = run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty());
  }
  // 600 levels lie just beyond the limit of 512, and the depth is reported even though an array
  // would be refused anyway. The line break in the expected text shows that the reason stands
  // alone on the first line.
  auto deep = run({"daemon_status", std::string(600, '[') + std::string(600, ']')});
  EXPECT_TRUE(deep.err.starts_with("corvantactl: ARGS 必须是一个 JSON 对象：嵌套超过 512 层\n"))
      << deep.err;
}

// These command lines are well formed, so the status is 1 and not 2. The text must name the
// argument and the command, because a script's user sees nothing else.
TEST_F(Cli, FailuresPrintTheTextOnStandardErrorAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {{"Daemon_status"}, {"Daemon_status"}},
      {{"daemon_bind_auth", R"({"accessToken":5})"}, {"accessToken", "daemon_bind_auth"}},
      {{"daemon_bind_auth"}, {"accessToken", "daemon_bind_auth"}},
      {{"daemon_service_mount", R"({"name":"a","localPort":70000})"},
       {"localPort", "daemon_service_mount"}},
      {{"daemon_service_mount", R"({"name":"a","localPort":80.5})"},
       {"localPort", "daemon_service_mount"}},
      {{"daemon_service_unmount", R"({"localPort":-1})"}, {"localPort", "daemon_service_unmount"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto result = run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    ASSERT_TRUE(result.err.ends_with("\n"));
    for (const auto& word : c.mentions) {
      EXPECT_NE(result.err.find(word), std::string::npos) << result.err;
    }
  }
}

TEST_F(Cli, DaemonCommandWithoutTokenSendsNothing) {
  // The production token has a fixed path that the temporary HOME does not move, so on a machine
  // with the daemon installed this test would find a real token.
  if (fs::exists(daemon::kProductionTokenFile)) GTEST_SKIP() << "an installed daemon token exists";
  auto result = run({"daemon_status"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, std::string(daemon::kNoTokenText) + "\n");
}

TEST_F(Cli, InstallerCommands) {
  TempFolder scratch;
  fs::path bin = scratch / "bin";
  // The space and both kinds of quotes are there to break a command line that is put together
  // without proper quoting.
  fs::path resources = scratch / "it's \"res\"";
  write_file(bin / "pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
  write_file(bin / "osascript", "#!/bin/sh\nexit 1\n", 0755);
  write_file(bin / "open", "#!/bin/sh\nexit 1\n", 0755);
  // Writes its first argument to a file beside the resource folder, that is to scratch/arg, where
  // the test reads it back.
  write_file(resources / "install-daemon.sh",
             "#!/bin/bash\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/../arg\"\n", 0755);
  std::map<std::string, std::optional<std::string>> env = {{"PATH", bin.string() + ":/usr/bin"}};

  auto missing = run({"--resource-dir", scratch.path().string(), "install_daemon"}, env);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, std::string(installer::kMissingScriptText) + "\n");

  if (installer::platform_admin_runner() == installer::AdminRunner::Pkexec) {
    auto installed = run({"--resource-dir", resources.string(), "install_daemon", "{}"}, env);
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(installed.out, "{\"ok\":true}\n");
    EXPECT_EQ(installed.err, "");
    // The script must have received the resource folder as one argument, with its space and quotes
    // intact.
    EXPECT_EQ(read_file(scratch / "arg"), resources.string());
  }

  auto settings = run({"open_fda_settings"}, env);
  EXPECT_EQ(settings.exit_code, 1);
#if defined(__APPLE__)
  EXPECT_EQ(settings.err, std::string(installer::kSettingsFailedText) + "\n");
#else
  // This system has no such pane: the answer comes at once and nothing is run.
  EXPECT_EQ(settings.err, std::string(installer::kNoSuchSettingText) + "\n");
#endif
}

TEST_F(Cli, HelpListsEveryCommandOnceWithItsArguments) {
  auto result = run({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with("用法：corvantactl [--resource-dir DIR] COMMAND [ARGS]\n"))
      << result.out;
  // A few lines as a reader sees them, one per kind of argument.
  for (const char* line : {
           "  daemon_status\n",
           "  daemon_service_mount name:string localPort:u16 externalPort:u16 or null\n",
           "  update_tray state:string statusText:string connected:boolean daemonOk:boolean\n",
           "  set_telemetry enabled:boolean\n",
           "  notify_desktop kind:string detail:string\n",
       }) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
  }
  // After "命令：", one line per command of the table, each named once.
  auto listing = result.out.find("命令：\n");
  ASSERT_NE(listing, std::string::npos) << result.out;
  std::istringstream lines(result.out.substr(listing + std::string("命令：\n").size()));
  // A multiset and not a set, so that a command listed twice makes the comparison fail.
  std::multiset<std::string> listed;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("  ")) << line;
    // Takes the word after the two leading spaces. For "  set_telemetry enabled:boolean" the next
    // space is at 15, which gives 13 characters. For "  daemon_status" find returns npos, and
    // substr cuts the huge count off at the end of the line.
    listed.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  std::multiset<std::string> names;
  const CommandTable table = command_table();
  for (const auto& command : table.commands()) names.insert(command.name);
  EXPECT_EQ(listed, names);
}

}  // namespace
}  // namespace corvanta::testing
