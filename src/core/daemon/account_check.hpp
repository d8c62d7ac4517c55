#pragma once

#include <string_view>

#include "bridge/command.hpp"

namespace corvanta::daemon {

// Before the page sends an e-mail and password to an account service on this computer (the
// development stack's), the core checks that the program listening there is the account
// service run by this user (or root's). Only loopback http addresses are looked at; any other
// address is refused, so this cannot probe other hosts. {"ok": true} or the reason.
CommandResult check_account_service(std::string_view url,
                                    std::string_view program = "account-service/server.js");

}  // namespace corvanta::daemon
