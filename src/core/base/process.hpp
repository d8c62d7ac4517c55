#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::process {

// What one output stream of a child may hold unless the caller allows more. The programs the
// core starts answer in a line or a few; a child that writes more is broken or hostile.
inline constexpr std::size_t kDefaultMaxOutput = 1u << 20;

enum class Stream { Out, Err };

struct Launch {
  std::string program;            // a path, or a bare name looked up in PATH when search_path
  std::vector<std::string> args;  // the arguments after the program itself
  bool search_path = false;
  std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; unset inherits
  bool capture_output = true;  // false: the child shares the caller's standard streams
  // Bound of the whole run; when reached the child's process group is killed.
  std::optional<std::chrono::milliseconds> timeout;
  // Bound of each captured stream; past it the child's process group is killed and the run
  // reports which stream overflowed, with what it read up to the bound.
  std::size_t max_output = kDefaultMaxOutput;
};

struct Outcome {
  bool started = false;
  std::string start_error;       // the system's description when the child could not start
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;
  std::optional<Stream> overflowed;  // set when a stream passed Launch::max_output
  std::string out;
  std::string err;

  bool succeeded() const { return started && exit_code == 0; }
};

// Starts the child with empty standard input in its own process group, reads both outputs
// until they close and the child has ended (or the time bound or an output cap is reached), and
// reports the outcome.
Outcome run(const Launch& launch);

// A child left running by start(): a socket on its standard input (written with MSG_NOSIGNAL, so a
// dead child is an error, not a signal) and pipes from both outputs. The caller owns the three
// descriptors and reaps the child with reap().
struct Running {
  pid_t pid = -1;
  int input = -1;
  int out = -1;
  int err = -1;
};

// Starts the child as run() does, but returns at once with its streams; `capture_output` and the
// bounds of the Launch do not apply (the caller reads and bounds).
std::expected<Running, std::string> start(const Launch& launch);

// Kills the process group of a child of start() that is not yet reaped.
void kill_group(pid_t pid);

// Waits for a child of start() to end (killing its group first when `kill` is set) and reaps it:
// the exit code or the signal go into `outcome`.
void reap(pid_t pid, bool kill, Outcome& outcome);

// Kills the process group of every child started by run() or start() and not yet reaped, and of
// every one started after this call: at quit, so that no manager run outlives the application.
void end_children();

// The current environment as "NAME=value" entries, with NAME replaced (or removed when value
// is unset).
std::vector<std::string> environment_with(const std::string& name,
                                          const std::optional<std::string>& value);

}  // namespace corvanta::process
