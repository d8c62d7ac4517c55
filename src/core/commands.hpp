#pragma once

#include "bridge/command_table.hpp"

namespace corvanta {

// Each component adds its commands to the one table.
void register_daemon_commands(CommandTable& table);     // daemon/
void register_installer_commands(CommandTable& table);  // installer/
void register_console_commands(CommandTable& table);    // manager/
void register_settings_commands(CommandTable& table);   // settings/
void register_tray_commands(CommandTable& table);       // tray/

}  // namespace corvanta
