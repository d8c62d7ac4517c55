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

// GApplication's own flag for a start by the session bus (D-Bus activation).
inline constexpr const char* kServiceFlag = "--gapplication-service";

// True when one whole argument is exactly "--autostart"; look-alikes do not count.
bool has_autostart_flag(const std::vector<std::string>& args);
// The same for "--gapplication-service".
bool has_service_flag(const std::vector<std::string>& args);

// The status item with its menu wired to the window lifecycle, hidden when the trayVisible
// preference is off. The command-line tool uses it too, so the commands that need the status
// item behave as in the window.
std::expected<std::unique_ptr<TrayItems>, std::string> create_status_tray(Desktop& desktop);

// The setup hook, run once on the main thread after the hidden window exists: activation
// policy, login agent synchronisation (its failure ignored), the status item, its registration
// with the bridge, and the window shown and focused, except:
// - started with "--autostart": hidden while a status-notifier host shows the status item;
//   without one, minimised where the platform can bring it back (X11), else not shown at all and
//   the background notice sent (once per login session);
// - started by the session bus ("--gapplication-service"): hidden, since the call that started
//   it shows the window if it needs to.
// Answers the status item state, which the caller keeps for the life of the process, or the
// reason the status item could not be created.
std::expected<std::unique_ptr<TrayItems>, std::string> run_setup(
    Desktop& desktop, Bridge& bridge, const std::vector<std::string>& args);

}  // namespace corvanta
