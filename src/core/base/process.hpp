#pragma once

#include <chrono>
#include <cstddef>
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

// The current environment as "NAME=value" entries, with NAME replaced (or removed when value
// is unset).
std::vector<std::string> environment_with(const std::string& name,
                                          const std::optional<std::string>& value);

}  // namespace corvanta::process
