#include "manager/resident.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace corvanta::manager {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The flag that turns the manager script into the resident manager.
constexpr std::string_view kResidentFlag = "--resident";
// V8 without its optimising tiers: the manager runs a few small reads a minute, and lite mode
// keeps about 6 MB of code and compiler memory out of a process that lives all session
// (bench/README.md). WebAssembly needs a compiler, and nothing here uses it; naming it off
// keeps V8's warning about the conflict off standard error. Single-threaded: V8 does its
// collector's work on the main thread instead of waking its four helper threads after every read
// (bench/README.md).
constexpr std::array<std::string_view, 3> kNodeFlags{"--lite-mode", "--no-expose-wasm",
                                                     "--single-threaded"};
// What is kept of the manager's standard error, for the text of its death.
constexpr std::size_t kErrorKept = 64 * 1024;
// How long a retired manager has to close its output before its group is killed.
constexpr milliseconds kRetireGrace{2000};
// How often the reader looks at the clock while a retired manager has its grace period, or an
// idle spell is over but a request is still in hand. Otherwise it sleeps until the spell ends:
// a shown panel asks every 10 s, and a fixed tick woke the application twice a second.
constexpr int kReaderTickMs = 500;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The whole line at once, or false: a manager that does not take a short request now is hung or
// gone (the request fails with its end).
bool send_line(int fd, const std::string& line) {
  std::size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what is there; false once the stream closed or failed.
bool read_some(int fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

bool resident_serves(std::string_view subcommand) {
  return subcommand == "status" || subcommand == "config";
}

ResidentManager::ResidentManager(Options options) : options_(options) {}

ResidentManager::~ResidentManager() {
  end();
  std::vector<Reader> readers;
  {
    std::lock_guard hold(lock_);
    readers.swap(readers_);
  }
  for (auto& reader : readers) reader.thread.join();
}

std::optional<int> ResidentManager::pid() {
  std::lock_guard hold(lock_);
  if (!child_) return std::nullopt;
  return child_->proc.pid;
}

void ResidentManager::end() {
  std::lock_guard hold(lock_);
  if (child_) retire(*child_, true);
}

// Under lock_. A retired manager gets no new request; closing its input asks it to end.
void ResidentManager::retire(Child& child, bool kill) {
  child.retired = true;
  if (child_.get() == &child) child_.reset();
  close_fd(child.proc.input);
  if (kill) {
    child.killed = true;
    process::kill_group(child.proc.pid);
  }
}

// Under lock_: the manager that takes the next request, started when none runs.
std::expected<std::shared_ptr<ResidentManager::Child>, std::string> ResidentManager::current(
    const ManagerSetup& setup) {
  if (child_) return child_;
  // The readers of managers that ended are done: join them so that threads do not pile up over
  // a long session. Their last step under the lock was marking themselves done.
  std::erase_if(readers_, [](Reader& reader) {
    if (!reader.child->read_to_end) return false;
    reader.thread.join();
    return true;
  });
  auto prepared = prepare_launch(setup, {std::string(kResidentFlag)});
  if (!prepared) return std::unexpected(prepared.error());
  prepared->launch.args.insert(prepared->launch.args.begin(), kNodeFlags.begin(), kNodeFlags.end());
  auto running = process::start(prepared->launch);
  if (!running) return std::unexpected(start_failure_text(prepared->node, running.error()));
  auto child = std::make_shared<Child>();
  child->proc = *running;
  child->last_request = Clock::now();
  child_ = child;
  readers_.push_back({std::thread(&ResidentManager::read_child, this, child), child});
  return child;
}

CommandResult ResidentManager::run(const ManagerSetup& setup,
                                   const std::vector<std::string>& arguments) {
  std::string subcommand = arguments.empty() ? std::string() : arguments.front();
  auto bound = setup.bound.value_or(run_bound(subcommand));
  auto deadline = Clock::now() + bound;

  std::unique_lock hold(lock_);
  // A read whose manager died before answering it (killed from outside, crashed on another
  // request) is asked once more of a new one: the reads it serves change nothing.
  for (int attempt = 0;; ++attempt) {
    std::uint64_t id = ++next_id_;
    auto child =
        send_request(setup, id, subcommand, Json{{"id", id}, {"args", arguments}}.dump() + "\n");
    if (!child) return fail(child.error());
    auto has_result = [&] { return (*child)->pending.at(id).result.has_value(); };
    if (!answered_.wait_until(hold, deadline, has_result)) {
      (*child)->pending.erase(id);
      if (!(*child)->retired) retire(**child, true);
      return fail(timeout_text(subcommand, bound));
    }
    Pending done = std::move((*child)->pending.at(id));
    (*child)->pending.erase(id);
    if (!done.died || attempt > 0) return std::move(*done.result);
  }
}

// Under lock_: the manager that took the request, which is in its hands from now on (its reader,
// which takes the lock to fail what is left when it ends, is bound to see it). One that died
// since the last request (its reader may not have noticed yet) refuses the send and is replaced
// once; when the new one refuses too, its reader fails the request.
std::expected<std::shared_ptr<ResidentManager::Child>, std::string> ResidentManager::send_request(
    const ManagerSetup& setup, std::uint64_t id, const std::string& subcommand,
    const std::string& line) {
  std::shared_ptr<Child> child;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = current(setup);
    if (!found) return std::unexpected(found.error());
    child = *found;
    child->last_request = Clock::now();
    child->pending[id] = Pending{.subcommand = subcommand};
    if (send_line(child->proc.input, line)) break;
    if (attempt == 0) child->pending.erase(id);
    retire(*child, true);
  }
  return child;
}

// Under lock_: one answer line. A line that names no request in hand (one that timed out) is
// dropped.
void ResidentManager::deliver(Child& child, std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  auto id = parsed->find("id");
  auto code = parsed->find("exitCode");
  auto out = parsed->find("stdout");
  if (id == parsed->end() || !id->is_number_unsigned() || code == parsed->end() ||
      !code->is_number_integer() || out == parsed->end() || !out->is_string()) {
    return;
  }
  auto pending = child.pending.find(id->get<std::uint64_t>());
  if (pending == child.pending.end() || pending->second.result) return;
  process::Outcome outcome;
  outcome.started = true;
  outcome.exit_code = code->get<int>();
  outcome.out = out->get<std::string>();
  pending->second.result = read_outcome(outcome);
  answered_.notify_all();
}

// The reader of one manager's output, for its whole life: hands each answer line to its request,
// retires the manager when it has been idle, and when its output closes reaps it and fails what
// it still had in hand as a one-shot run that ended so would have.
void ResidentManager::read_child(std::shared_ptr<Child> child) {
  int out = child->proc.out;
  int err = child->proc.err;
  std::string lines, errors;
  bool overflowed = false;
  std::optional<Clock::time_point> give_up;
  int wait_ms = kReaderTickMs;
  while (out >= 0) {
    pollfd polls[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int ready = ::poll(polls, err >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && polls[0].revents != 0) {
      if (!read_some(out, lines)) close_fd(out);
      std::lock_guard hold(lock_);
      std::size_t end = 0;
      for (; (end = lines.find('\n')) != std::string::npos && end <= options_.max_answer;) {
        deliver(*child, std::string_view(lines).substr(0, end));
        lines.erase(0, end + 1);
      }
      if (end != std::string::npos || lines.size() > options_.max_answer) {
        overflowed = true;
        retire(*child, true);
        break;
      }
    }
    if (ready > 0 && err >= 0 && polls[1].revents != 0) {
      if (!read_some(err, errors)) close_fd(err);
      if (errors.size() > kErrorKept) errors.erase(0, errors.size() - kErrorKept);
    }
    std::lock_guard hold(lock_);
    auto now = Clock::now();
    if (!child->retired && child->pending.empty() &&
        now - child->last_request >= options_.idle_end) {
      retire(*child, false);
    }
    if (child->retired && !give_up) give_up = now + kRetireGrace;
    if (give_up && now >= *give_up) break;
    wait_ms = kReaderTickMs;
    auto spell_left = child->last_request + options_.idle_end - now;
    if (!child->retired && spell_left > Clock::duration::zero()) {
      wait_ms = static_cast<int>(std::chrono::ceil<milliseconds>(spell_left).count());
    }
  }
  close_fd(out);
  // What it said last on its way out, briefly.
  for (auto until = Clock::now() + milliseconds(200); err >= 0 && Clock::now() < until;) {
    pollfd poll_err{err, POLLIN, 0};
    if (::poll(&poll_err, 1, 50) > 0 && !read_some(err, errors)) close_fd(err);
  }
  close_fd(err);
  if (errors.size() > kErrorKept) errors.erase(0, errors.size() - kErrorKept);

  process::Outcome ended;
  ended.started = true;
  ended.err = errors;
  // Its group goes with it: nothing it started in its group outlives it.
  process::reap(child->proc.pid, true, ended);

  std::lock_guard hold(lock_);
  if (!child->retired) retire(*child, false);
  for (auto& [id, pending] : child->pending) {
    if (pending.result) continue;
    pending.result = overflowed ? fail(overflow_text(pending.subcommand, process::Stream::Out))
                                : read_outcome(ended);
    pending.died = !overflowed && !child->killed;
  }
  child->read_to_end = true;
  answered_.notify_all();
}

}  // namespace corvanta::manager
