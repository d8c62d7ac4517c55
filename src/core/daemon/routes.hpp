#pragma once

#include <chrono>
#include <span>

#include "bridge/command_table.hpp"
#include "daemon/client.hpp"

namespace corvanta::daemon {

enum class BodyShape {
  None,         // nothing after the headers
  AccessToken,  // {"accessToken"}
  Mount,        // {"externalPort", "localPort", "name"}, externalPort null when none
  Unmount,      // {"localPort"}
};

// One daemon command: a fixed mapping from the page's call to one request.
struct Route {
  const char* command;
  const char* method;
  const char* path;
  std::chrono::seconds time_limit;
  BodyShape body;
};

std::span<const Route> routes();

// The body a route sends for the decoded arguments, or nothing.
std::optional<Json> body_for(BodyShape shape, const Args& args);

// Adds the daemon commands, talking to `endpoint` (tests pass an in-process server).
void add_daemon_commands(CommandTable& table, const Endpoint& endpoint);

}  // namespace corvanta::daemon
