/*
 * Compares a ResidentManager, which keeps one script process for many reads, with run_manager,
 * which starts a process for each call. Both run a small Node script that logs its starts and
 * misbehaves on request, so the tests can check answers, error texts and the number of processes
 * used. Process ends are observed through /proc, since a fault, an idle spell or end() must leave
 * nothing running. The last test forks to see that end_children also stops a run in flight.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "fake_desktop.hpp"
#include "manager/resident.hpp"
#include "manager/runner.hpp"
#include "scratch_env_cli.hpp"

namespace corvanta::manager {
namespace {

using corvanta::testing::kTestNode;
using corvanta::testing::read_file;
using corvanta::testing::ScopedEnv;
using corvanta::testing::TempFolder;
using corvanta::testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A manager script that notes every start (its arguments) in starts.log. One-shot, it prints
// {"args": […]}. Resident, it answers each request the same way, and plays faults by the
// request's first argument: "hang" never answers, "die" writes to standard error and exits 3,
// "flood" answers with a line far past the cap, "fail" answers as a failed one-shot run.
const std::string kScript = R"(
const fs = require('fs');
const path = require('path');
const argv = process.argv.slice(2);
fs.appendFileSync(path.join(__dirname, 'starts.log'), argv.join(' ') + '\n');
if (argv[0] !== '--resident') {
  console.log(JSON.stringify({ args: argv }));
} else {
  const rl = require('readline').createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const { id, args } = JSON.parse(line);
    const answer = (exitCode, stdout) =>
      process.stdout.write(JSON.stringify({ id, exitCode, stdout }) + '\n');
    if (args[0] === 'hang') return;
    if (args[0] === 'die') { process.stderr.write('崩溃了\n'); process.exit(3); }
    if (args[0] === 'flood') return answer(0, 'x'.repeat(5000));
    if (args[0] === 'fail') {
      return answer(1, JSON.stringify({ ok: false, error: '读取失败', hint: '稍后再试' }) + '\n');
    }
    if (args[0] === 'slow') {
      return setTimeout(() => answer(0, 'log\n' + JSON.stringify({ args }) + '\n'), 300);
    }
    answer(0, 'log\n' + JSON.stringify({ args }) + '\n');
  });
  rl.on('close', () => process.exit(0));
}
)";

// Reads the state letter from /proc because a signal probe would also succeed for a zombie.
bool alive(int pid) {
  // A zombie left for pid 1 to reap counts as gone; so does one that vanishes while read.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  // The command name stands in parentheses and may itself hold a closing one, so the last one
  // counts. In "12 (node) S 1" it is at index 8 and the state letter at index 10.
  auto close = text.rfind(')');
  return close != std::string_view::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

bool gone_within(int pid, std::chrono::milliseconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (!alive(pid)) return true;
  }
  // One more look after the deadline, for a process that ended during the last sleep; a bound of
  // zero still gets one check.
  return !alive(pid);
}

class Resident : public ::testing::Test {
 protected:
  Resident() {
    write_file(folder_ / "res/app-tools/tidedeck-manager.js", kScript);
    setup_.node = NodeSearch{.resource_dir = folder_ / "res",
                             .corvanta_node = kTestNode.string(),
                             .path = "/usr/bin:/bin",
                             .fixed_locations = {},
                             .home = folder_.path()};
    // The fixture never creates this file, so the script that runs is the one below resource_dir.
    setup_.development_script = folder_ / "dev/tidedeck-manager.js";
  }
  // One line per process start: "--resident" for a resident process, the bare arguments for a
  // one-shot run. Requests to a running resident add no line.
  std::string starts() { return read_file(folder_ / "res/app-tools/starts.log"); }

  TempFolder folder_;
  ManagerSetup setup_;
};

TEST_F(Resident, AnswersManyReadsFromOneProcessAsOneShotRunsWould) {
  ResidentManager resident;
  for (const char* sub : {"status", "config", "status"}) {
    auto result = resident.run(setup_, {sub});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, run_manager(setup_, {sub}));
  }
  auto failed = resident.run(setup_, {"fail"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "读取失败（稍后再试）");
  // The single "--resident" line covers all four resident reads, the failed one included; the
  // other three lines come from the run_manager calls used for comparison.
  EXPECT_EQ(starts(), "--resident\nstatus\nconfig\nstatus\n");
}

TEST_F(Resident, OverlappingRequestsEachGetTheirOwnAnswer) {
  ResidentManager resident;
  // The future is declared after resident and waits for its thread when destroyed, so an early
  // return from a failed ASSERT cannot destroy resident while the read is using it.
  auto slow = std::async(std::launch::async, [&] { return resident.run(setup_, {"slow", "a"}); });
  // Lets the slow request go out first. Its answer takes 300 ms, so the quick one overtakes it and
  // answers have to be matched by id, not by order.
  std::this_thread::sleep_for(50ms);
  auto quick = resident.run(setup_, {"status", "b"});
  ASSERT_TRUE(quick) << quick.error();
  // The script prints a "log" line ahead of the JSON; it must not show up in the result.
  EXPECT_EQ(quick->dump(), R"({"args":["status","b"]})");
  auto late = slow.get();
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->dump(), R"({"args":["slow","a"]})");
}

TEST_F(Resident, AHungManagerIsKilledWithTheOneShotTextAndReplaced) {
  ResidentManager resident;
  ASSERT_TRUE(resident.run(setup_, {"status"}));
  int first = *resident.pid();
  // Shortened after the first read, so that starting Node for that read is not held to 400 ms.
  setup_.bound = 400ms;
  auto hung = resident.run(setup_, {"hang"});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), timeout_text("hang", 400ms));
  EXPECT_EQ(hung.error(), "tidedeck-manager hang 超过 400 毫秒仍未结束，已终止");
  EXPECT_TRUE(gone_within(first, 3s));
  auto next = resident.run(setup_, {"status"});
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(*resident.pid(), first);
  // Two starts: the hung manager and the one for the next status. A read that timed out is not
  // asked again, unlike one whose manager died.
  EXPECT_EQ(starts(), "--resident\n--resident\n");
}

TEST_F(Resident, ADeadManagerFailsWhatItHeldAsAOneShotRunAndIsReplaced) {
  ResidentManager resident;
  // Asked once more of a new manager, which dies too.
  auto died = resident.run(setup_, {"die"});
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "tidedeck-manager 输出异常（退出码 Some(3)）。stdout：；stderr：崩溃了");
  // The first manager and a single retry; the second death is reported instead of starting a
  // third.
  EXPECT_EQ(starts(), "--resident\n--resident\n");
  auto next = resident.run(setup_, {"status"});
  ASSERT_TRUE(next) << next.error();

  // Killed from outside between two reads: the next read is answered by a new one.
  int pid = *resident.pid();
  ::kill(pid, SIGKILL);
  // Wait for the death, so that the next read meets a manager that is already gone.
  ASSERT_TRUE(gone_within(pid, 3s));
  auto after = resident.run(setup_, {"config"});
  ASSERT_TRUE(after) << after.error();
  EXPECT_NE(*resident.pid(), pid);
}

TEST_F(Resident, AnAnswerPastTheCapEndsTheManagerWithTheOverflowText) {
  // The flood answer carries 5000 characters, well past this cap, while the status answer that
  // follows stays far below it.
  ResidentManager resident({.idle_end = std::chrono::minutes(2), .max_answer = 1000});
  auto flooded = resident.run(setup_, {"flood"});
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error(), overflow_text("flood", process::Stream::Out));
  EXPECT_TRUE(resident.run(setup_, {"status"}));
}

TEST_F(Resident, AnIdleManagerEndsAndTheNextReadStartsOne) {
  ResidentManager resident({.idle_end = 300ms});
  ASSERT_TRUE(resident.run(setup_, {"status"}));
  int pid = *resident.pid();
  EXPECT_TRUE(gone_within(pid, 3s));
  EXPECT_FALSE(resident.pid());
  ASSERT_TRUE(resident.run(setup_, {"status"}));
  // The second start belongs to the second read: an idle end brings up no replacement by itself.
  EXPECT_EQ(starts(), "--resident\n--resident\n");
}

// Times the threads of this process other than the caller's went to sleep and woke since start.
long other_threads_wakes() {
  long wakes = 0;
  std::string own = std::to_string(gettid());
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // The caller's own sleeps would count as wakes, so its thread is left out.
    if (task.path().filename() == own) continue;
    std::istringstream status(read_file(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      // The prefix must match at position 0, which keeps the "nonvoluntary" line out. It is 24
      // characters long, and stol skips the whitespace before the number.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) wakes += std::stol(line.substr(24));
    }
  }
  return wakes;
}

TEST_F(Resident, WaitingForTheNextReadWakesNothing) {
  // Far longer than the test, so the idle end cannot fall into the measured stretch.
  ResidentManager resident({.idle_end = 30s});
  ASSERT_TRUE(resident.run(setup_, {"status"}));
  // Lets the threads settle after the answer before the first count is taken.
  std::this_thread::sleep_for(100ms);
  long before = other_threads_wakes();
  std::this_thread::sleep_for(1500ms);
  // A reader that looked at the clock twice a second woke three times here.
  EXPECT_LE(other_threads_wakes() - before, 1);
  ASSERT_TRUE(resident.run(setup_, {"status"}));
  EXPECT_EQ(starts(), "--resident\n");
}

TEST_F(Resident, EndingItFailsTheReadInFlightAndLeavesNoProcess) {
  ResidentManager resident;
  auto hung = std::async(std::launch::async, [&] { return resident.run(setup_, {"hang"}); });
  // Waits up to 2 s (200 times 10 ms) for the other thread to start the process.
  for (int i = 0; i < 200 && !resident.pid(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(resident.pid());
  int pid = *resident.pid();
  // Time for the request to reach the script, so that end() meets a read that is really waiting.
  std::this_thread::sleep_for(200ms);
  resident.end();
  auto result = hung.get();
  ASSERT_FALSE(result);
  // None stands where an exit code would be, as the process did not exit by itself. Just the start
  // of the text is compared.
  EXPECT_EQ(result.error().rfind("tidedeck-manager 输出异常（退出码 None）", 0), 0u)
      << result.error();
  EXPECT_TRUE(gone_within(pid, 3s));
}

TEST_F(Resident, TheRealScriptAnswersAsItsOneShotCommandLine) {
  // The repository's script, in a scratch home: a read and a refused subcommand.
  TempFolder home;
  // Keeps the script away from the real user's home.
  ScopedEnv home_env("HOME", home.path().string());
  ManagerSetup real = setup_;
  // With no resource folder the search falls through to development_script, here the repository's
  // own file.
  real.node.resource_dir = std::nullopt;
  real.development_script = fs::path(CORVANTA_TEST_SOURCE_DIR) / "app-tools/tidedeck-manager.js";
  ResidentManager resident;
  for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"nope"}, {}}) {
    auto one_shot = run_manager(real, args);
    auto served = resident.run(real, args);
    ASSERT_EQ(bool(one_shot), bool(served));
    if (one_shot) {
      EXPECT_EQ(*served, *one_shot);
    } else {
      EXPECT_EQ(served.error(), one_shot.error());
    }
  }
  // Makes sure the loop covered a refusal and did not just compare successes.
  EXPECT_FALSE(run_manager(real, {"nope"}));
}

TEST_F(Resident, TheApplicationRoutesOnlyItsReadsThroughIt) {
  // This run_manager takes no ManagerSetup, so Node is named through the environment and the
  // script through the desktop's resources.
  ScopedEnv node("CORVANTA_NODE", kTestNode.string());
  corvanta::testing::FakeDesktop desktop;
  desktop.resources = folder_ / "res";
  ResidentManager resident;
  use_resident(&resident);
  for (const char* sub : {"status", "config", "start", "status"}) {
    auto result = run_manager(desktop, {sub});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->dump(), "{\"args\":[\"" + std::string(sub) + "\"]}");
  }
  // Unregistered while resident, a local, still exists. The status read after it has to fall back
  // to a one-shot run.
  use_resident(nullptr);
  ASSERT_TRUE(run_manager(desktop, {"status"}));
  // Answers look alike on both routes, so the log decides: status, config and status shared one
  // resident process, while "start" and the last status each ran alone.
  EXPECT_EQ(starts(), "--resident\nstart\nstatus\n");
}

TEST(ManagerRuns, EndWithTheApplication) {
  // In a forked copy of this process, one run in flight; the copy ends its children and exits.
  TempFolder folder;
  fs::path pid_file = folder / "pid";
  pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    std::thread run([&] {
      // The shell writes its own pid and then becomes sleep through exec, so the pid in the file
      // is that of the sleeping process.
      process::run({.program = "/bin/sh",
                    .args = {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"}});
    });
    // run blocks until the sleep ends, so the thread is not joined; the copy leaves through _exit,
    // which skips destructors and the test framework's own shutdown.
    run.detach();
    for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) ::usleep(10000);
    ::usleep(50000);
    process::end_children();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(copy, &status, 0);
  ASSERT_TRUE(fs::exists(pid_file));
  int child = std::stoi(read_file(pid_file));
  // The sleep would last 30 s, so being gone within 3 s means it was ended.
  EXPECT_TRUE(gone_within(child, 3s));
}

}  // namespace
}  // namespace corvanta::manager
