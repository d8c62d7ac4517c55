#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop.hpp"

namespace corvanta {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The status item and its changing menu items ("status", "connect", "disconnect", addressed by
// id through the StatusItem), behind the application's only lock.
struct TrayItems {
  std::mutex mutex;
  bool poisoned = false;  // a holder failed while holding the lock; every later use refuses
  std::unique_ptr<StatusItem> tray;
};

// Runs fn with the lock held. A poisoned lock refuses with kPoisonedLock and runs nothing; an
// exception escaping fn poisons the lock and is reported as a failure.
inline std::expected<void, std::string> with_tray_locked(
    TrayItems& items, const std::function<std::expected<void, std::string>(StatusItem&)>& fn) {
  std::lock_guard lock(items.mutex);
  if (items.poisoned) return std::unexpected(std::string(kPoisonedLock));
  try {
    return fn(*items.tray);
  } catch (...) {
    items.poisoned = true;
    return std::unexpected(std::string(kPoisonedLock));
  }
}

}  // namespace corvanta
