#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>

extern char** environ;

namespace corvanta::process {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

int remaining_ms(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

using Deadline = std::optional<Clock::time_point>;

// Starts the child with empty standard input, its outputs on the pipes' write ends (when
// captured), in a process group of its own with default signal handling. Answers its pid or the
// system's description of why it could not start.
std::expected<pid_t, std::string> spawn(const Launch& launch, Pipe& out, Pipe& err) {
  if (launch.capture_output && (!out.open() || !err.open())) {
    return std::unexpected(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (launch.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<std::string> argv_strings{launch.program};
  argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
  auto argv = pointers(argv_strings);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (launch.environment) {
    env_strings = *launch.environment;
    envp = pointers(env_strings);
  }
  char** env = launch.environment ? envp.data() : environ;

  pid_t pid = 0;
  int rc = launch.search_path
               ? posix_spawnp(&pid, launch.program.c_str(), &actions, &attributes, argv.data(), env)
               : posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(std::strerror(rc));
  out.close_end(1);
  err.close_end(1);
  return pid;
}

// Reads both streams until they close, the deadline passes or one of them passes its cap. A
// detached grandchild holding them open keeps the run alive, which is what the callers ask for
// (they bound it with the timeout).
void read_outputs(const Launch& launch, Pipe& out, Pipe& err, const Deadline& deadline,
                  Outcome& outcome) {
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int fds[2] = {out.fd[0], err.fd[0]};
  char buffer[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polls[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polls[count] = {fds[i], POLLIN, 0};
      which[count++] = i;
    }
    int ready = ::poll(polls, count, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      outcome.timed_out = true;
      return;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polls[k].revents == 0) continue;
      std::string& sink = *sinks[which[k]];
      // One byte past the cap is enough to know it was passed.
      std::size_t room = launch.max_output - sink.size();
      ssize_t n = ::read(polls[k].fd, buffer, room >= sizeof buffer ? sizeof buffer : room + 1);
      if (n > 0) {
        sink.append(buffer, static_cast<size_t>(n));
        if (sink.size() > launch.max_output) {
          sink.resize(launch.max_output);
          outcome.overflowed = which[k] == 0 ? Stream::Out : Stream::Err;
          return;
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[which[k]] = -1;
      }
    }
  }
}

// Waits for the child to end. A child that ran out of time or flooded its output is killed with
// its whole group (a detached grandchild goes with it).
void reap(pid_t pid, const Deadline& deadline, Outcome& outcome) {
  int status = 0;
  for (;;) {
    if (outcome.timed_out || outcome.overflowed) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (remaining_ms(deadline) == 0) {
        outcome.timed_out = true;
        continue;
      }
      ::usleep(2000);
    }
  }
  if (outcome.timed_out || outcome.overflowed) {
    ::kill(-pid, SIGKILL);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
}

}  // namespace

Outcome run(const Launch& launch) {
  Outcome outcome;
  Pipe out, err;
  auto pid = spawn(launch, out, err);
  if (!pid) {
    outcome.start_error = pid.error();
    return outcome;
  }
  outcome.started = true;
  Deadline deadline;
  if (launch.timeout) deadline = Clock::now() + *launch.timeout;
  if (launch.capture_output) read_outputs(launch, out, err, deadline, outcome);
  reap(*pid, deadline, outcome);
  return outcome;
}

std::vector<std::string> environment_with(const std::string& name,
                                          const std::optional<std::string>& value) {
  std::vector<std::string> result;
  std::string prefix = name + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) result.emplace_back(*e);
  }
  if (value) result.push_back(prefix + *value);
  return result;
}

}  // namespace corvanta::process
