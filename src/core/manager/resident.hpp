#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "manager/runner.hpp"

namespace corvanta::manager {

// The subcommands the resident manager answers: the panel's reads, which run every few seconds
// while the window is shown. The others change things (start, stop, scan, telemetry) and stay
// one-shot runs, so that a read that hangs never takes a console start down with it.
bool resident_serves(std::string_view subcommand);

// One manager process for the application's session, asked over its standard input: one JSON
// line a request ({"id", "args"}), one an answer ({"id", "exitCode", "stdout"}, the code and the
// output a one-shot run of the same arguments would end with). It is the application's child,
// started on the first request, ended by end() or after a spell with no request (the page reads
// the console every 10 s while the window is shown, every 5 minutes while it is closed). A
// request has the one-shot run's time bound and texts; a manager that misses a bound is killed,
// one that died is replaced, and a read it died on is asked once more of the new one. When the
// application dies, the manager's input closes and it ends too.
class ResidentManager {
 public:
  struct Options {
    std::chrono::milliseconds idle_end = std::chrono::minutes(2);
    // The longest answer line, as a one-shot run's standard output.
    std::size_t max_answer = process::kDefaultMaxOutput;
  };

  ResidentManager() : ResidentManager(Options{}) {}
  explicit ResidentManager(Options options);
  ~ResidentManager();
  ResidentManager(const ResidentManager&) = delete;
  ResidentManager& operator=(const ResidentManager&) = delete;

  CommandResult run(const ManagerSetup& setup, const std::vector<std::string>& arguments);

  // Ends the running manager now, failing what it had in hand.
  void end();

  // The running manager's process id, if one runs (for tests and the bench).
  std::optional<int> pid();

 private:
  struct Pending {
    std::string subcommand;
    std::optional<CommandResult> result;
    bool died = false;  // the manager ended before answering it
  };
  struct Child {
    process::Running proc;
    std::map<std::uint64_t, Pending> pending;
    bool retired = false;  // takes no new request; ends once its output closes
    bool killed = false;   // by us: hung, flooding, refusing requests, or ended
    std::chrono::steady_clock::time_point last_request;
    bool read_to_end = false;  // its reader has finished and can be joined
  };
  struct Reader {
    std::thread thread;
    std::shared_ptr<Child> child;
  };

  std::expected<std::shared_ptr<Child>, std::string> current(const ManagerSetup& setup);
  std::expected<std::shared_ptr<Child>, std::string> send_request(const ManagerSetup& setup,
                                                                  std::uint64_t id,
                                                                  const std::string& subcommand,
                                                                  const std::string& line);
  void read_child(std::shared_ptr<Child> child);
  void deliver(Child& child, std::string_view line);
  void retire(Child& child, bool kill);

  Options options_;
  std::mutex lock_;
  std::condition_variable answered_;
  std::shared_ptr<Child> child_;
  std::uint64_t next_id_ = 0;
  std::vector<Reader> readers_;
};

}  // namespace corvanta::manager
