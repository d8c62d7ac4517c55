/*
 * Builds the application's command table by letting each component's register function add its own
 * entries in turn.
 */
#include "bridge/command_table.hpp"
#include "commands.hpp"

namespace corvanta {

CommandTable build_command_table() {
  CommandTable table;
  register_daemon_commands(table);
  register_installer_commands(table);
  register_console_commands(table);
  register_tray_commands(table);
  register_settings_commands(table);
  return table;
}

}  // namespace corvanta
