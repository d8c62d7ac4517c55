#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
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
// pile up children under the page's ten-second polling.
std::chrono::milliseconds run_bound(std::string_view subcommand);

// What a run depends on outside its arguments; from(desktop) reads the application's.
struct ManagerSetup {
  NodeSearch node;
  std::filesystem::path development_script;
  std::optional<std::chrono::milliseconds> bound;  // overrides run_bound(); for tests

  static ManagerSetup from(Desktop& app);
};

// The script's answer (its last non-blank output line) or the text the user sees.
CommandResult run_manager(const ManagerSetup& setup, const std::vector<std::string>& arguments);

// The failure of a run whose standard output or error passed its cap (process::kDefaultMaxOutput
// each): the run was ended there.
std::string overflow_text(std::string_view subcommand, process::Stream stream);

// What a finished run's output and status become: the answer on the last non-blank line of
// standard output, or the failure text.
CommandResult read_outcome(const process::Outcome& outcome);
CommandResult run_manager(Desktop& app, const std::vector<std::string>& arguments);

}  // namespace corvanta::manager
