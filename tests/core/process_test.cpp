/*
 * Starts real child processes through run and checks the Outcome it returns: captured output, exit
 * code or signal, time limit and output cap. Most scripts go through sh, which hands them to
 * /bin/sh with an optional time limit. Several tests measure real time, with bounds wide enough to
 * tell an ended child from one that ran to its end.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvanta::process {
namespace {

// Sets no output cap of its own, so kDefaultMaxOutput applies.
Outcome sh(const std::string& script, std::optional<std::chrono::milliseconds> timeout = {}) {
  return run({.program = "/bin/sh", .args = {"-c", script}, .timeout = timeout});
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  auto o = sh("printf 'out\\n'; printf 'err' >&2; exit 3");
  EXPECT_TRUE(o.started);
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err");
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_FALSE(o.signal);
  EXPECT_FALSE(o.succeeded());
}

TEST(Process, ReportsASignalInsteadOfAnExitCode) {
  // $$ is the shell's own process number, so the direct child dies by the signal. An outcome then
  // has a signal and no exit code.
  auto o = sh("kill -TERM $$");
  EXPECT_FALSE(o.exit_code);
  EXPECT_EQ(o.signal, SIGTERM);
}

TEST(Process, StandardInputIsEmpty) {
  // cat returns only at the end of its input. With an inherited terminal it would wait for typing.
  auto o = sh("cat; echo done");
  EXPECT_EQ(o.out, "done\n");
}

TEST(Process, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Both amounts far exceed what a pipe holds. A parent that read standard output to its end first
  // would wait forever, as the child would be stuck writing errors. The cap of 4194304 bytes lies
  // above both sizes.
  auto o = run({.program = "/bin/sh",
                .args = {"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"},
                .max_output = 4u << 20});
  EXPECT_EQ(o.out.size(), 3000000u);
  EXPECT_EQ(o.err.size(), 2000000u);
  EXPECT_FALSE(o.overflowed);
  EXPECT_TRUE(o.succeeded());
}

// A child that floods either stream is ended at the cap with its whole group, and the outcome
// keeps what was read up to the cap; output exactly at the cap is not a flood.
TEST(Process, OutputPastTheCapEndsTheChild) {
  struct Case {
    const char* script;
    std::optional<Stream> overflowed;
    std::size_t out, err;
  };
  // In the third case the flood comes from a background process while the shell sleeps, so ending
  // the shell alone would not stop it. The last case writes exactly 1048576 bytes to each stream
  // and finishes normally.
  const Case cases[] = {
      {"exec yes", Stream::Out, kDefaultMaxOutput, 0},
      {"exec yes >&2", Stream::Err, 0, kDefaultMaxOutput},
      {"(yes >&2 &); sleep 30", Stream::Err, 0, kDefaultMaxOutput},
      {"head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2", std::nullopt, kDefaultMaxOutput,
       kDefaultMaxOutput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto start = std::chrono::steady_clock::now();
    auto o = sh(c.script, std::chrono::seconds(20));
    // Below both the 20-second limit and the 30-second sleep, so only the cap can have ended the
    // child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.overflowed, c.overflowed);
    EXPECT_EQ(o.out.size(), c.out);
    EXPECT_EQ(o.err.size(), c.err);
    EXPECT_EQ(o.succeeded(), !c.overflowed);
  }
}

TEST(Process, AMissingProgramIsNotStarted) {
  auto o = run({.program = "/nonexistent/program"});
  EXPECT_FALSE(o.started);
  EXPECT_FALSE(o.start_error.empty());
  // A name that is not found on the search path is reported the same way as a missing absolute
  // path.
  auto searched = run({.program = "corvanta-no-such-program", .search_path = true});
  EXPECT_FALSE(searched.started);
}

TEST(Process, SearchPathFindsAProgramByName) {
  auto o = run({.program = "sh", .args = {"-c", "echo hi"}, .search_path = true});
  EXPECT_EQ(o.out, "hi\n");
}

TEST(Process, EnvironmentIsReplacedWhenGiven) {
  auto env = environment_with("CORVANTA_PROCESS_TEST", std::string("yes"));
  auto o = run({.program = "/bin/sh",
                .args = {"-c", "printf %s \"$CORVANTA_PROCESS_TEST\""},
                .environment = env});
  EXPECT_EQ(o.out, "yes");
  // No value means the variable is left out of the list altogether, and not set to an empty text.
  auto removed = environment_with("PATH", std::nullopt);
  for (const auto& entry : removed) EXPECT_FALSE(entry.starts_with("PATH="));
}

TEST(Process, TimeoutKillsTheWholeProcessGroup) {
  // The process number keeps test runs at the same time from sharing a marker, and a leftover file
  // is removed before the start.
  auto marker =
      std::filesystem::temp_directory_path() / ("corvanta-process-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output open and would write the marker if it survived.
  auto o = sh("(sleep 2; touch '" + marker.string() + "') & echo started; sleep 30",
              std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.out, "started\n");
  EXPECT_LT(took, std::chrono::seconds(5));
  // The group is killed after about 0.3 seconds and the marker would appear after 2. Waiting 2.5
  // seconds more goes past that moment, so a missing file shows that the grandchild is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the grandchild outlived the bound";
}

}  // namespace
}  // namespace corvanta::process
