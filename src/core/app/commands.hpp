#pragma once

#include "bridge/command.hpp"
#include "daemon/client.hpp"

namespace corvanta {

// What the command bodies talk to. The program uses the defaults; tests point them elsewhere.
struct CommandSetup {
  daemon::Endpoint daemon;
};

// Every command of the application, for the window and the command-line tool alike.
CommandTable command_table(const CommandSetup& setup = {});

}  // namespace corvanta
