#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/manifest.hpp"
#include "bridge/command.hpp"

namespace corvanta {

struct RunOptions {
  CommandTable table;
  std::span<const EmbeddedFile> page;
  std::string account_url;  // the build-time account service URL; the page policy follows it
  std::string application_id;
  std::vector<std::string> args;  // the process arguments after the program name
  // Unset: unique except under automation (tests of the reopen path set it).
  std::optional<bool> unique;
};

// Builds the application (policy, shell, bridge), runs it until it quits and ends the process
// with its exit code. Failures to build or to set up print a message on standard error and end
// it with a non-zero code.
[[noreturn]] void run(RunOptions options);

// "--automation": the program is driven by WebKitWebDriver.
inline constexpr const char* kAutomationFlag = "--automation";

}  // namespace corvanta
