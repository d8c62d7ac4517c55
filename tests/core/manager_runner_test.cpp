/*
 * Runs small Node.js scripts through run_manager and checks the JSON value or the exact error text
 * that comes back. A Runner writes the script into a scratch resource folder and fills a
 * ManagerSetup that points there; a test may then change that setup before it calls run. The table
 * of outcomes covers how output lines and the exit code become an answer, and the later tests
 * cover the search for script and Node.js, the time bound and the output cap. The last test checks
 * tail, whose 300-byte cut also shows in the expected error texts.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fake_desktop.hpp"
#include "manager/runner.hpp"
#include "manager/text.hpp"
#include "scratch_env_cli.hpp"

namespace corvanta::manager {
namespace {

using corvanta::testing::kTestNode;
using corvanta::testing::read_file;
using corvanta::testing::TempFolder;
using corvanta::testing::write_file;
namespace fs = std::filesystem;

// A resource folder holding a manager script, and a run setup that finds the real Node.js.
class Runner {
 public:
  // The body can use folder_, though it is declared after setup, because both members exist before
  // the body starts. In a member initializer for setup the folder would not exist yet.
  explicit Runner(const std::string& script) {
    write_file(folder_ / "res/app-tools/tidedeck-manager.js", script);
    // Nothing is taken from the environment of the test process, and fixed_locations is empty, so
    // the result does not depend on where the test machine keeps its programs. The search path is
    // fixed text because a test below compares the child's PATH with it.
    setup.node = NodeSearch{.resource_dir = folder_ / "res",
                            .corvanta_node = kTestNode.string(),
                            .path = "/usr/bin:/bin",
                            .fixed_locations = {},
                            .home = folder_.path()};
    // This file is not created here. A test that needs the development script writes it itself.
    setup.development_script = folder_ / "dev/tidedeck-manager.js";
  }
  // Reads setup afresh at each call, so a test can change it between two runs of the same Runner.
  CommandResult run(const std::vector<std::string>& arguments = {"status"}) {
    return run_manager(setup, arguments);
  }
  const TempFolder& folder() const { return folder_; }
  ManagerSetup setup;

 private:
  TempFolder folder_;
};

// A script that prints exactly the given bytes and ends with the given code.
std::string printing(const std::string& out, int code = 0, const std::string& err = "") {
  // A JSON string is also a JavaScript string literal, so quotes, newlines and Chinese text arrive
  // unchanged. Node.js writes strings as UTF-8, so a lone 0xff byte cannot be made this way; that
  // case uses a Buffer. Setting exitCode instead of calling process.exit lets pending writes
  // finish first.
  return "process.stdout.write(" + Json(out).dump() + ");\nprocess.stderr.write(" +
         Json(err).dump() + ");\nprocess.exitCode = " + std::to_string(code) + ";\n";
}

// One of answer and error is set in each case. The test looks at answer first and dereferences
// error without a check when answer is empty.
struct OutcomeCase {
  // Becomes part of the test's name, so it must be unique and hold nothing but letters, digits and
  // underscores.
  const char* name;
  std::string script;
  std::optional<std::string> answer;  // compact JSON of the success
  std::optional<std::string> error;
};
// GoogleTest finds this function by its parameter type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

class RunManagerOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(RunManagerOutcomeTest, AnswersOrExplains) {
  const auto& c = GetParam();
  Runner runner(c.script);
  auto result = runner.run();
  if (c.answer) {
    ASSERT_TRUE(result) << result.error();
    // The text of the dump is compared, so key order counts: the script of ok_as_string_exit_0
    // prints ok before error, and the expected text has error first.
    EXPECT_EQ(result->dump(), *c.answer);
  } else {
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error(), *c.error);
  }
}

// A single line that is not JSON and is longer than the 300 bytes an error text quotes from a
// stream.
const std::string kNoise(1000, 'x');

// The last line that is not blank must parse as JSON; lines before it are logs. With exit code 0
// the value is the answer unless ok is the boolean false, so the text "false" passes. Another exit
// code makes it an error even when ok is true. The error field is used if it is text, else 未知错误,
// and a hint that is not empty follows in brackets. Output that does not parse is reported with
// the exit code and the tail of both streams; 600 nested arrays count as such, although they are
// valid JSON.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunManagerOutcomeTest,
    ::testing::Values(
        OutcomeCase{"logs_then_answer_then_blank_lines",
                    printing("starting\n{\"log\":1}\n{\"ok\":true,\"port\":4123}\n\n  \t\n"),
                    R"({"ok":true,"port":4123})",
                    {}},
        OutcomeCase{"crlf_lines",
                    printing("log\r\n{\"running\":false}\r\n\r\n"),
                    R"({"running":false})",
                    {}},
        OutcomeCase{"no_ok_exit_0", printing("{\"a\":[1,2]}"), R"({"a":[1,2]})", {}},
        OutcomeCase{"bare_number", printing("42\n"), "42", {}},
        OutcomeCase{"ok_as_string_exit_0",
                    printing(R"({"ok":"false","error":"x"})"),
                    R"({"error":"x","ok":"false"})",
                    {}},
        OutcomeCase{"ok_as_string_exit_2",
                    printing(R"({"ok":"true","error":"启动失败"})", 2),
                    {},
                    "启动失败"},
        OutcomeCase{"exit_1_ok_true_no_error", printing(R"({"ok":true})", 1), {}, "未知错误"},
        OutcomeCase{
            "ok_false_with_hint",
            printing(R"({"ok":false,"error":"端口被占用","hint":"请关闭占用 4123 的程序"})"),
            {},
            "端口被占用（请关闭占用 4123 的程序）"},
        OutcomeCase{"ok_false_empty_hint",
                    printing(R"({"ok":false,"error":"端口被占用","hint":""})"),
                    {},
                    "端口被占用"},
        OutcomeCase{"ok_false_error_not_text",
                    printing(R"({"ok":false,"error":7,"hint":"h"})"),
                    {},
                    "未知错误（h）"},
        OutcomeCase{"array_exit_3", printing("[1]", 3), {}, "未知错误"},
        OutcomeCase{"empty_output_exit_1",
                    printing("", 1, "boom\n"),
                    {},
                    "tidedeck-manager 输出异常（退出码 Some(1)）。stdout：；stderr：boom"},
        OutcomeCase{"trailing_garbage",
                    printing("{\"a\":1} x\n"),
                    {},
                    "tidedeck-manager 输出异常（退出码 Some(0)）。stdout：{\"a\":1} x；stderr："},
        OutcomeCase{"nested_past_the_limit",
                    printing(std::string(600, '[') + std::string(600, ']') + "\n"),
                    {},
                    "tidedeck-manager 输出异常（退出码 Some(0)）。stdout：…" +
                        std::string(300, ']') + "；stderr："},
        OutcomeCase{"killed_by_signal",
                    "process.stdout.write('not json\\n');\nprocess.kill(process.pid, 'SIGKILL');\n",
                    {},
                    "tidedeck-manager 输出异常（退出码 None）。stdout：not json；stderr："},
        OutcomeCase{"noise",
                    printing(kNoise + "\n", 0),
                    {},
                    "tidedeck-manager 输出异常（退出码 Some(0)）。stdout：…" +
                        std::string(300, 'x') + "；stderr："},
        // Just under the cap of each stream (1 MiB).
        OutcomeCase{"nearly_a_megabyte_of_logs",
                    "const line = 'y'.repeat(1023) + '\\n';\n"
                    "for (let i = 0; i < 1000; i++) process.stdout.write(line);\n"
                    "process.stderr.write(line.repeat(1024));\n"
                    "process.stdout.write('{\"done\":true}\\n');\n",
                    R"({"done":true})",
                    {}},
        OutcomeCase{"invalid_utf8_replaced",
                    "process.stdout.write(Buffer.from([0x22, 0x61, 0xff, 0x62, 0x22, 0x0a]));\n",
                    "\"a\xEF\xBF\xBD"
                    "b\"",
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunManager, PassesArgumentsInOrderAndPutsNodeFirstOnPath) {
  // Reading descriptor 0 returns at end of file, so this script could not finish if its standard
  // input were left open without data.
  const std::string echo =
      "console.log(JSON.stringify({argv: process.argv.slice(2), path: process.env.PATH, "
      "cwd: process.cwd(), stdin: require('fs').readFileSync(0, 'utf8')}));\n";
  Runner runner(echo);
  auto result = runner.run({"telemetry", "off"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["argv"], Json::array({"telemetry", "off"}));
  EXPECT_EQ((*result)["path"], kTestNode.parent_path().string() + ":/usr/bin:/bin");
  EXPECT_EQ((*result)["cwd"], fs::current_path().string());
  EXPECT_EQ((*result)["stdin"], "");

  // Node.js is still found through corvanta_node. The child's PATH is then the folder of Node.js
  // alone, with no colon after it, since an empty PATH entry would mean the current folder.
  runner.setup.node.path.reset();
  result = runner.run({"status"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["path"], kTestNode.parent_path().string());
}

TEST(RunManager, FindsTheScriptInTheResourcesThenTheDevelopmentFolder) {
  Runner runner(printing(R"({"from":"resources"})"));
  // Both scripts exist for the first run, so its answer shows which location wins.
  write_file(runner.setup.development_script, printing(R"({"from":"development"})"));
  EXPECT_EQ(runner.run()->dump(), R"({"from":"resources"})");

  // The resource script stays on disk; the setup just no longer knows its folder.
  runner.setup.node.resource_dir.reset();
  EXPECT_EQ(runner.run()->dump(), R"({"from":"development"})");

  // Node.js can still be found here, so the error must be the one about the script.
  fs::remove(runner.setup.development_script);
  auto result = runner.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "找不到 tidedeck-manager.js（App 包资源与开发目录都不存在）");
}

TEST(RunManager, TheDevelopmentLocationIsTheRepositoryScript) {
  corvanta::testing::FakeDesktop desktop;  // no resource folder
  auto setup = ManagerSetup::from(desktop);
  EXPECT_FALSE(setup.node.resource_dir);
  // Both sides are normalised because the same file may be spelled with different relative parts
  // or links. That also accepts a path that does not exist, hence the separate check for a regular
  // file.
  EXPECT_EQ(fs::weakly_canonical(setup.development_script),
            fs::weakly_canonical(fs::path(CORVANTA_TEST_SOURCE_DIR) / "app-tools" /
                                 "tidedeck-manager.js"));
  EXPECT_TRUE(fs::is_regular_file(setup.development_script));
}

TEST(RunManager, ReportsANodeThatCannotStart) {
  Runner runner(printing("{}"));
  fs::path bundled = runner.folder() / "res/runtime/bin/node";
  // Without the execute bit the start fails with EACCES. The error names this file, so the Node.js
  // in the resources is chosen before corvanta_node, and a failed start does not fall back to the
  // other one.
  write_file(bundled, "not a program", 0644);
  auto result = runner.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "无法启动 tidedeck-manager（" + bundled.string() + "）：" + std::strerror(EACCES));
}

TEST(RunManager, DiscoveryFailureEndsTheRun) {
  Runner runner(printing("{}"));
  // With the search path set to a folder that was never made, no place named in the setup holds a
  // Node.js.
  runner.setup.node.corvanta_node.reset();
  runner.setup.node.path = (runner.folder() / "nothing").string();
  auto result = runner.run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("找不到 Node.js：")) << result.error();
}

// Relies on Linux's /proc: the stat file of an ended and reaped process is missing, and read_file
// returns an empty string for a missing file.
bool process_gone(pid_t pid) {
  // A zombie that nobody reaps is gone for our purposes.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the program name, which stands in parentheses, so the pattern starts
  // at the closing one.
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

TEST(RunManager, AHungScriptIsKilledWithItsChildrenAtTheBound) {
  // The sleeping child inherits the output streams. If the script alone were killed, the child
  // would hold them open for up to 60 seconds. The script prints a good answer before it hangs,
  // and that must not count as success.
  Runner runner(
      "const { spawn } = require('node:child_process');\n"
      "const child = spawn('sleep', ['60'], { stdio: 'inherit' });\n"
      "require('fs').writeFileSync(process.argv[3], String(child.pid));\n"
      "console.log('{\"ok\":true}');\n"
      "setInterval(() => {}, 1000);\n");
  // Long enough for Node.js to start and write the pid file, which is read below. As it is not a
  // whole number of seconds, the error text gives milliseconds.
  runner.setup.bound = std::chrono::milliseconds(1500);
  fs::path pid_file = runner.folder() / "grandchild.pid";

  auto started = std::chrono::steady_clock::now();
  auto result = runner.run({"start", pid_file.string()});
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tidedeck-manager start 超过 1500 毫秒仍未结束，已终止");
  EXPECT_LT(elapsed, std::chrono::seconds(10));

  pid_t grandchild = std::stoi(read_file(pid_file));
  bool gone = false;
  // The process may take a moment to disappear after the kill, so this polls up to 100 times at 20
  // ms, about 2 seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

// Output is capped like every child's: a script flooding either stream ends with the text that
// names the stream and the cap, long before its time bound.
TEST(RunManager, AFloodingScriptIsEndedAtTheOutputCap) {
  // A line is 65,536 bytes, so 16 lines make exactly 1 MiB and the next one passes the cap.
  // Exactly 1 MiB is still accepted: nearly_a_megabyte_of_logs writes 1024 lines of 1024 bytes to
  // standard error.
  const std::pair<const char*, const char*> cases[] = {
      {"process.stdout", "tidedeck-manager status 的标准输出超过 1 MiB，已终止"},
      {"process.stderr", "tidedeck-manager status 的标准错误超过 1 MiB，已终止"},
  };
  for (const auto& [stream, text] : cases) {
    SCOPED_TRACE(stream);
    Runner runner(std::string("const line = 'x'.repeat(65535) + '\\n';\n"
                              "const flood = () => { while (") +
                  stream + ".write(line)); " + stream + ".once('drain', flood); };\nflood();\n");
    // Twice the 30 seconds allowed below, so a run ended by the time bound could not pass.
    runner.setup.bound = std::chrono::seconds(60);
    auto started = std::chrono::steady_clock::now();
    auto result = runner.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

TEST(RunManager, BoundsNameWholeSeconds) {
  Runner runner("setInterval(() => {}, 1000);\n");
  runner.setup.bound = std::chrono::seconds(1);
  auto result = runner.run({"config"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tidedeck-manager config 超过 1 秒仍未结束，已终止");
  // Every bound leaves room for the script's own waits (a start waits up to 15 s); the
  // companion contract test checks that the table names each subcommand the script takes.
  for (const RunBound& entry : run_bounds()) {
    EXPECT_GE(entry.bound, std::chrono::seconds(20)) << entry.subcommand;
    // Two entries for one subcommand with different bounds would fail here, since the lookup can
    // return just one of them.
    EXPECT_EQ(run_bound(entry.subcommand), entry.bound) << entry.subcommand;
  }
  EXPECT_EQ(run_bound("no-such-subcommand"), kOtherRunBound);
}

TEST(Tail, KeepsShortTextAndCutsLongTextAtACharacterBoundary) {
  // Surrounding whitespace is dropped. The limit of 300 counts bytes, and the "…" comes on top of
  // it.
  EXPECT_EQ(tail("  short \n"), "short");
  EXPECT_EQ(tail(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(tail("b" + std::string(300, 'a')), "…" + std::string(300, 'a'));

  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "中";  // 600 bytes
  // 601 bytes: the last 300 begin in the middle of a character, which is dropped whole.
  std::string expected = "…";
  // The cut falls at byte 301, the second byte of the character that starts at 300. The text
  // resumes at 303, which leaves 99 characters and the "b", 298 bytes.
  for (int i = 0; i < 99; ++i) expected += "中";
  EXPECT_EQ(tail(chinese + "b"), expected + "b");
  // 600 bytes cut at 300 fall between two characters, so 100 whole ones remain.
  EXPECT_EQ(tail(chinese), "…" + chinese.substr(300));
}

}  // namespace
}  // namespace corvanta::manager
