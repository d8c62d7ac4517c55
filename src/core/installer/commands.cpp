/*
 * Adds the two installer commands, which take no arguments and run asynchronously, to the table.
 */
#include "commands.hpp"

#include "desktop.hpp"
#include "installer/installer.hpp"

namespace corvanta {

void register_installer_commands(CommandTable& table) {
  table.add({"open_fda_settings", {}, RunMode::Async, false, [](CallContext&) {
               return installer::open_fda_settings();
             }});
  table.add({"install_daemon", {}, RunMode::Async, false, [](CallContext& call) -> CommandResult {
               auto folder = call.desktop.resource_dir();
               // Without a resource folder there is no script to run, so the call ends before any
               // administrator prompt.
               if (!folder) return fail(folder.error());
               return installer::install_daemon(*folder, installer::platform_admin_runner());
             }});
}

}  // namespace corvanta
