// Writes every preference into HOME's configuration in turn, in an endless loop, until it is
// killed. The crash-safety test kills it at random moments and reads what it left. Given KEY and
// ROUNDS, it instead flips that one preference ROUNDS times, ending on false, and exits.
#include <iostream>
#include <string>

#include "settings/user_config.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: settings_writer HOME [KEY ROUNDS]\n";
    return 2;
  }
  const std::filesystem::path home = argv[1];
  if (argc == 4) {
    int rounds = std::stoi(argv[3]);
    for (int i = rounds - 1; i >= 0; --i) {
      auto written = corvanta::write_app_setting(home, argv[2], i % 2 == 1);
      if (!written) {
        std::cerr << written.error() << '\n';
        return 1;
      }
    }
    return 0;
  }
  const auto& keys = corvanta::kPreferences;
  for (unsigned long i = 0;; ++i) {
    auto written =
        corvanta::write_app_setting(home, keys[i % keys.size()].key, (i / keys.size()) % 2 == 0);
    if (!written) {
      std::cerr << written.error() << '\n';
      return 1;
    }
  }
}
