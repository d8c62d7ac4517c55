#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "desktop.hpp"
#include "tray/tray_items.hpp"

namespace corvanta {

inline constexpr const char* kAutostartFlag = "--autostart";

// True when one whole argument is exactly "--autostart"; look-alikes do not count.
bool has_autostart_flag(const std::vector<std::string>& args);

// The setup hook, run once on the main thread after the hidden window exists: activation
// policy, login agent synchronisation (its failure ignored), the status item, its registration
// with the bridge, and the window shown and focused unless started with "--autostart". Answers
// the status item state, which the caller keeps for the life of the process, or the reason the
// status item could not be created.
std::expected<std::unique_ptr<TrayItems>, std::string> run_setup(
    Desktop& desktop, Bridge& bridge, const std::vector<std::string>& args);

}  // namespace corvanta
