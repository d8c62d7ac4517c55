// corvanta: the desktop application.
#include <csignal>
#include <cstdlib>

#include "app/commands.hpp"
#include "run.hpp"

namespace corvanta {
std::span<const EmbeddedFile> embedded_page_files();
}

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  corvanta::RunOptions options{corvanta::command_table(), corvanta::embedded_page_files(),
                               CORVANTA_ACCOUNT_URL, CORVANTA_APP_ID,
                               std::vector<std::string>(argv + 1, argv + argc)};
  // The end-to-end tests drive a unique instance and launch the program a second time.
  if (std::getenv("CORVANTA_TEST_UNIQUE") != nullptr) options.unique = true;
  corvanta::run(std::move(options));
}
