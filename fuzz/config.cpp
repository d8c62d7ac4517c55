// config.json as found on disk: read, each preference looked up, then one change written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "settings/user_config.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once per process and reused for every input; the process id keeps fuzzers running in
  // parallel out of each other's folder.
  static const fs::path home = [] {
    fs::path folder =
        fs::temp_directory_path() / ("corvanta-fuzz-config-" + std::to_string(getpid()));
    fs::create_directories(folder / ".corvanta");
    return folder;
  }();
  fs::path config = corvanta::user_config_path(home);
  // Files left by the previous input are removed first, so a result depends on this input alone.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(config.parent_path(), ignored)) {
    fs::remove(entry.path(), ignored);
  }
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // read below.
  std::ofstream(config, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  (void)corvanta::read_user_config(home);
  for (const corvanta::Preference& entry : corvanta::kPreferences) {
    (void)corvanta::preference_value(home, entry);
  }
  // The size picks both the preference and its new value: 24 bytes give index 3 (modulo the count)
  // and false, 32 bytes give index 4 and true.
  if (size % 8 == 0) {
    const auto& entry = corvanta::kPreferences[(size / 8) % corvanta::kPreferences.size()];
    (void)corvanta::write_app_setting(home, entry.key, size % 16 == 0);
  }
  return 0;
}
