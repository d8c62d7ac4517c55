#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/desktop.hpp"
#include "tray/tray.hpp"

namespace corvanta {

inline constexpr const char* kAutostartFlag = "--autostart";

// True when one whole argument is exactly "--autostart"; look-alikes do not count.
bool has_autostart_flag(const std::vector<std::string>& args);

// The status item with its menu wired to the window lifecycle, hidden when the trayVisible
// preference is off. The command-line tool uses it too, so the commands that need the status
// item behave as in the window.
std::expected<std::unique_ptr<TrayItems>, std::string> create_status_tray(Desktop& desktop);

// The setup hook, run once on the main thread after the hidden window exists: activation
// policy, login agent synchronisation (its failure ignored), the status item, its registration
// with the bridge, and the window shown and focused unless started with "--autostart" (then it
// stays hidden, or starts minimised while no status-notifier host shows the status item). Answers
// the status item state, which the caller keeps for the life of the process, or the reason the
// status item could not be created.
std::expected<std::unique_ptr<TrayItems>, std::string> run_setup(
    Desktop& desktop, Bridge& bridge, const std::vector<std::string>& args);

}  // namespace corvanta
