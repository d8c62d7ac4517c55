/*
 * Tests the tidedeck and telemetry commands from the outside: a command goes in through the
 * command line or the bridge, a Node.js script runs, and its JSON answer or error text comes back.
 * The fixture puts a small echo script in a scratch resource folder, so both the answer and the
 * log left beside the script can be compared. Two further tests do without the fixture: one runs
 * the repository's own script, the other makes two bridge calls overlap. The command line tests
 * use a scratch HOME, which keeps the user's own settings and nvm installs out of the result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/commands.hpp"
#include "bridge/bridge.hpp"
#include "fake_desktop.hpp"
#include "manager/node_discovery.hpp"
#include "scratch_env_cli.hpp"

namespace corvanta {
namespace {

using corvanta::testing::fake_node;
using corvanta::testing::kTestNode;
using corvanta::testing::read_file;
using corvanta::testing::run_cli;
using corvanta::testing::TempFolder;
using corvanta::testing::write_file;
namespace fs = std::filesystem;

// Answers with the arguments it was given after a log line; every run is noted in ran.log
// beside it.
const std::string kEchoScript = R"(
const fs = require('fs');
const path = require('path');
const args = process.argv.slice(2);
fs.appendFileSync(path.join(__dirname, 'ran.log'), args.join(' ') + '\n');
console.log('working…');
console.log(JSON.stringify({ ok: true, args }));
)";

class ConsoleCli : public ::testing::Test {
 protected:
  void SetUp() override { write_file(resources_ / "app-tools/tidedeck-manager.js", kEchoScript); }

  // Runs one command against the scratch resources and home. CORVANTA_NODE names the test's own
  // Node.js unless a caller passes another.
  testing::CliResult cli(const std::string& command, const std::string& args = "{}",
                         std::optional<std::string> node = kTestNode.string()) {
    return run_cli({"--resource-dir", resources_.path().string(), command, args},
                   {{"CORVANTA_NODE", node}, {"HOME", home_.path().string()}});
  }
  // The script's first append creates the log, so when no script ran there is no file. The tests
  // rely on read_file giving an empty string in that case.
  std::string ran() { return read_file(resources_ / "app-tools/ran.log"); }

  // GoogleTest builds a new fixture for each test, so the script, its log and the home start fresh
  // and runs of one test never show up in the log of another.
  TempFolder resources_;
  TempFolder home_;
};

// Each command name maps to a subcommand, and set_telemetry also turns its boolean into a word:
// {"enabled":true} must reach the script as two separate arguments, telemetry and on.
TEST_F(ConsoleCli, EachCommandRunsItsSubcommandAndPassesTheAnswerThrough) {
  struct Case {
    const char* command;
    const char* args;
    const char* script_args;
  };
  for (const auto& c :
       std::vector<Case>{{"tidedeck_start", "{}", R"(["start"])"},
                         {"tidedeck_stop", "{}", R"(["stop"])"},
                         {"tidedeck_status", "{}", R"(["status"])"},
                         {"tidedeck_config", "{}", R"(["config"])"},
                         {"tidedeck_scan", "{}", R"(["scan"])"},
                         {"set_telemetry", R"({"enabled":true})", R"(["telemetry","on"])"},
                         {"set_telemetry", R"({"enabled":false})", R"(["telemetry","off"])"}}) {
    auto result = cli(c.command, c.args);
    EXPECT_EQ(result.exit_code, 0) << c.command << result.err;
    // The log line must be gone, and args comes before ok although the script writes ok first: the
    // answer is parsed and printed anew with sorted keys, not copied as text.
    EXPECT_EQ(result.out, std::string(R"({"args":)") + c.script_args + R"(,"ok":true})" + "\n")
        << c.command;
  }
  // One line per case, in order, shows that each command started the script exactly once.
  EXPECT_EQ(ran(), "start\nstop\nstatus\nconfig\nscan\ntelemetry on\ntelemetry off\n");
}

// A missing key, the text "true" and null are each refused before the script starts. None is
// converted to a boolean, and the error names both the command and the parameter.
TEST_F(ConsoleCli, SetTelemetryWithoutABooleanRunsNothing) {
  for (const char* args : {"{}", R"({"enabled":"true"})", R"({"enabled":null})"}) {
    auto result = cli("set_telemetry", args);
    EXPECT_EQ(result.exit_code, 1) << args;
    EXPECT_TRUE(result.err.starts_with("命令 set_telemetry ")) << result.err;
    EXPECT_NE(result.err.find("参数 enabled"), std::string::npos) << result.err;
  }
  EXPECT_EQ(ran(), "");
}

TEST_F(ConsoleCli, AScriptFailureIsTheCommandsErrorText) {
  // This script ends with exit code 0, so ok:false alone makes the command fail. The hint follows
  // the error in full-width brackets on stderr, and stdout stays empty so that a failure is not
  // taken for an answer.
  write_file(resources_ / "app-tools/tidedeck-manager.js",
             "process.stdout.write(JSON.stringify({ok: false, error: '控制台启动失败', hint: "
             "'查看日志'}) + '\\n');\n");
  auto result = cli("tidedeck_start");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "控制台启动失败（查看日志）\n");
}

TEST_F(ConsoleCli, AnOldNodeNamedByTheOverrideIsReported) {
  // Only meaningful where the fixed install locations hold no usable Node.js.
  for (const char* fixed : {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"}) {
    // A fixed location with Node.js 22 or newer would be chosen once the old override is rejected,
    // and the command would succeed. A location that gives no major version does not cause a skip.
    auto major = manager::node_major(fixed);
    if (major && *major >= 22) GTEST_SKIP() << fixed << " is Node.js " << *major;
  }
  auto old = fake_node(home_ / "old", "20.11.1");
  // PATH names a folder that does not exist and the home has no nvm installs, which leaves the old
  // override as the candidate to report. The helper cli() does not set PATH, so run_cli is called
  // directly.
  auto result = run_cli({"--resource-dir", resources_.path().string(), "tidedeck_status"},
                        {{"CORVANTA_NODE", old.string()},
                         {"HOME", home_.path().string()},
                         {"PATH", (home_ / "empty").string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "Node.js 版本不符合要求（" + old.string() +
                "：v20）：需要安装 Node.js ≥ 22（https://nodejs.org/zh-cn/download）\n");
  EXPECT_EQ(ran(), "");
}

TEST(ConsoleCommands, TheRepositoryScriptKeepsTelemetryThroughTheCli) {
  // An empty resource folder sends the run to the development location, the real script.
  TempFolder resources;
  TempFolder home;
  std::map<std::string, std::optional<std::string>> env = {{"CORVANTA_NODE", kTestNode.string()},
                                                           {"HOME", home.path().string()}};
  // All calls share one home, so a setting stored by one run of the script can be read by the
  // next.
  auto cli = [&](const std::string& command, const std::string& args = "{}") {
    return run_cli({"--resource-dir", resources.path().string(), command, args}, env);
  };
  auto on = cli("set_telemetry", R"({"enabled":true})");
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_EQ(Json::parse(on.out)["telemetryOptIn"], true);

  auto config = cli("tidedeck_config");
  ASSERT_EQ(config.exit_code, 0) << config.err;
  Json answer = Json::parse(config.out);
  EXPECT_EQ(answer["telemetryOptIn"], true);
  EXPECT_TRUE(answer["tidedeck"]["port"].is_number());
  EXPECT_TRUE(answer["providers"].is_array());

  // Switching off as well as on shows that the value is really stored: a script that answered true
  // every time would pass the first half.
  ASSERT_EQ(cli("set_telemetry", R"({"enabled":false})").exit_code, 0);
  EXPECT_EQ(Json::parse(cli("tidedeck_config").out)["telemetryOptIn"], false);
}

// The script answers start after 3 seconds and status at once. If calls waited for each other, the
// start reply would come first, at 3000 ms or later; here status must be first and sooner.
TEST(ConsoleCommands, ACallProceedsWhileAnotherIsStillRunning) {
  TempFolder resources;
  write_file(resources / "app-tools/tidedeck-manager.js", R"(
const sub = process.argv[2];
const answer = () => console.log(JSON.stringify({ sub }));
if (sub === 'start') setTimeout(answer, 3000); else answer();
)");
  // The bridge is used inside this process, so the override goes into the process's own
  // environment while the test runs.
  testing::ScopedEnv node("CORVANTA_NODE", kTestNode.string());
  testing::FakeDesktop desktop;
  desktop.resources = resources.path();
  WorkerPool pool;
  auto table = command_table();
  Bridge bridge(table, desktop, pool);

  std::vector<std::string> replies;
  auto record = [&replies](CommandResult result) {
    replies.push_back(result ? result->dump() : "error: " + result.error());
  };
  auto started = std::chrono::steady_clock::now();
  bridge.call("tidedeck_start", Json::object(), record);
  bridge.call("tidedeck_status", Json::object(), record);
  ASSERT_TRUE(desktop.run_main_until([&] { return replies.size() == 1; }, 20000));
  EXPECT_EQ(replies[0], R"({"sub":"status"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  // The slow call must still deliver its own answer: being overtaken neither cancels it nor swaps
  // the replies.
  ASSERT_TRUE(desktop.run_main_until([&] { return replies.size() == 2; }, 20000));
  EXPECT_EQ(replies[1], R"({"sub":"start"})");
}

}  // namespace
}  // namespace corvanta
