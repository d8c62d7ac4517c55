#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "manager/node_discovery.hpp"

namespace corvanta {
class Desktop;
}

namespace corvanta::manager {

// How long one run of a subcommand may take before its process group is killed. Generous for
// what a real console start or a consent dialog needs, short enough that a hung script cannot
// pile up children under the page's ten-second polling. The table is what other languages and
// tests read; run_bound() looks a subcommand up in it.
struct RunBound {
  std::string_view subcommand;
  std::chrono::seconds bound;
};
std::span<const RunBound> run_bounds();
// Any subcommand the table does not name.
inline constexpr std::chrono::seconds kOtherRunBound{60};
std::chrono::milliseconds run_bound(std::string_view subcommand);

// What a run depends on outside its arguments; from(desktop) reads the application's.
struct ManagerSetup {
  NodeSearch node;
  std::filesystem::path development_script;
  std::optional<std::chrono::milliseconds> bound;  // overrides run_bound(); for tests

  static ManagerSetup from(Desktop& app);
};

// The failure texts of a run that ran out of time, and of one that could not start.
std::string timeout_text(std::string_view subcommand, std::chrono::milliseconds bound);
std::string start_failure_text(const std::filesystem::path& node, std::string_view system_text);

// The chosen Node.js and how to start it on the script with these arguments (no time bound
// set), or the failure text of the choice, the script's location or the search path.
struct ManagerLaunch {
  std::filesystem::path node;
  process::Launch launch;
};
std::expected<ManagerLaunch, std::string> prepare_launch(const ManagerSetup& setup,
                                                         const std::vector<std::string>& arguments);

// The script's answer (its last non-blank output line) or the text the user sees.
CommandResult run_manager(const ManagerSetup& setup, const std::vector<std::string>& arguments);

// The failure of a run whose standard output or error passed its cap (process::kDefaultMaxOutput
// each): the run was ended there.
std::string overflow_text(std::string_view subcommand, process::Stream stream);

// What a finished run's output and status become: the answer on the last non-blank line of
// standard output, or the failure text.
CommandResult read_outcome(const process::Outcome& outcome);

class ResidentManager;
// From now on the application's console reads go to `resident` (nullptr: back to one-shot runs).
// corvantactl and every other caller never set it, so they keep the one-shot command line.
void use_resident(ResidentManager* resident);

// The application's run: through the resident manager when one is in use and it serves the
// subcommand, else one-shot.
CommandResult run_manager(Desktop& app, const std::vector<std::string>& arguments);

}  // namespace corvanta::manager
