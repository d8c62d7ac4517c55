// Writes preferences into HOME's configuration in an endless loop, until it is killed. The
// crash-safety test kills it at random moments and reads what it left.
#include <iostream>
#include <string>

#include "settings/user_config.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: settings_writer HOME\n";
    return 2;
  }
  const std::filesystem::path home = argv[1];
  const char* keys[] = {"autostart", "trayVisible", "autoOpenConsole"};
  for (unsigned long i = 0;; ++i) {
    auto written = corvanta::write_app_setting(home, keys[i % 3], (i / 3) % 2 == 0);
    if (!written) {
      std::cerr << written.error() << '\n';
      return 1;
    }
  }
}
