#include "tray/tray_model.hpp"

namespace corvanta {

std::expected<void, std::string> update_tray(TrayItems& items, const std::string& state,
                                             const std::string& status_text, bool connected,
                                             bool daemon_ok) {
  // Drawn before locking: the image depends on nothing shared, and the main thread holds the
  // lock only for the platform calls.
  const DotImage icon = dot_icon(state);
  const std::string label = "状态：" + status_text;
  return with_tray_locked(items, [&](StatusItem& tray) -> std::expected<void, std::string> {
    if (auto done = tray.set_icon(icon); !done) return done;
    if (auto done = tray.set_label(kStatusItem, label); !done) return done;
    if (auto done = tray.set_enabled(kConnectItem, daemon_ok && !connected); !done) return done;
    return tray.set_enabled(kDisconnectItem, daemon_ok && connected);
  });
}

}  // namespace corvanta
