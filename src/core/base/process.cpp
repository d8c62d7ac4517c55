#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <mutex>
#include <set>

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

// Children started and not yet reaped. A pid stays in it until waitpid reaps it, under the lock,
// so a kill through it never reaches a process that reused the number.
struct Children {
  std::mutex lock;
  std::set<pid_t> live;
  bool ending = false;
};

Children& children() {
  static Children* all = new Children;  // never destroyed: worker threads may outlive main
  return *all;
}

void track(pid_t pid) {
  auto& all = children();
  std::lock_guard hold(all.lock);
  all.live.insert(pid);
  if (all.ending) ::kill(-pid, SIGKILL);
}

// Waits without reaping until the child has ended, then reaps it under the lock.
int wait_and_reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  auto& all = children();
  std::lock_guard hold(all.lock);
  int status = 0;
  ::waitpid(pid, &status, 0);
  all.live.erase(pid);
  return status;
}

// Reaps the child if it has ended; answers whether it did.
bool try_reap(pid_t pid, int& status) {
  auto& all = children();
  std::lock_guard hold(all.lock);
  pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == pid || (done < 0 && errno != EINTR)) {
    all.live.erase(pid);
    return true;
  }
  return false;
}

void kill_tracked(pid_t pid) {
  auto& all = children();
  std::lock_guard hold(all.lock);
  if (all.live.contains(pid)) ::kill(-pid, SIGKILL);
}

void record_status(int status, Outcome& outcome) {
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
}

// Starts the child with empty standard input, its outputs on the pipes' write ends (when
// captured), in a process group of its own with default signal handling. Answers its pid or the
// system's description of why it could not start.
std::expected<pid_t, std::string> spawn(const Launch& launch, Pipe& out, Pipe& err,
                                        Pipe* input = nullptr) {
  if (launch.capture_output && (!out.open() || !err.open())) {
    return std::unexpected(std::strerror(errno));
  }
  if (input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input->fd) != 0) {
    return std::unexpected(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, input->fd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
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
  track(pid);
  out.close_end(1);
  err.close_end(1);
  if (input) input->close_end(0);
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
void reap_run(pid_t pid, const Deadline& deadline, Outcome& outcome) {
  int status = 0;
  if (!deadline && !outcome.overflowed) {
    record_status(wait_and_reap(pid), outcome);
    return;
  }
  while (!outcome.timed_out && !outcome.overflowed) {
    if (try_reap(pid, status)) {
      record_status(status, outcome);
      return;
    }
    if (remaining_ms(deadline) == 0) {
      outcome.timed_out = true;
    } else {
      ::usleep(2000);
    }
  }
  kill_tracked(pid);
  status = wait_and_reap(pid);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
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
  reap_run(*pid, deadline, outcome);
  return outcome;
}

std::expected<Running, std::string> start(const Launch& launch) {
  Launch piped = launch;
  piped.capture_output = true;
  Pipe out, err, input;
  auto pid = spawn(piped, out, err, &input);
  if (!pid) return std::unexpected(pid.error());
  Running running{.pid = *pid, .input = input.fd[1], .out = out.fd[0], .err = err.fd[0]};
  input.fd[1] = out.fd[0] = err.fd[0] = -1;  // handed to the caller
  return running;
}

void kill_group(pid_t pid) {
  kill_tracked(pid);
}

void reap(pid_t pid, bool kill, Outcome& outcome) {
  if (kill) kill_tracked(pid);
  record_status(wait_and_reap(pid), outcome);
}

void end_children() {
  auto& all = children();
  std::lock_guard hold(all.lock);
  all.ending = true;
  for (pid_t pid : all.live) ::kill(-pid, SIGKILL);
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
