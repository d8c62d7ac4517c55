#pragma once

#include "bridge/command.hpp"
#include "daemon/client.hpp"

namespace corvanta::daemon {

// Whether the daemon's system service is installed on this computer, and for whom: the
// installer keeps the owning user's uid in "owner" beside the system-wide token. The page
// offers "start" for an installed service that does not answer, instead of a new install.
// {"installed": bool, "mine": bool}
CommandResult service_state(const Endpoint& endpoint);

CommandBody service_state_body(const Endpoint& endpoint);

}  // namespace corvanta::daemon
