/*
 * Registers the command that hands its four arguments to update_tray on the main thread and turns
 * the outcome into a command result.
 */
#include "tray/tray_model.hpp"

namespace corvanta {

void register_tray_commands(CommandTable& table) {
  table.add(Command{
      .name = "update_tray",
      .args = {{"state", ArgType::Text},
               {"statusText", ArgType::Text},
               {"connected", ArgType::Bool},
               {"daemonOk", ArgType::Bool}},
      .mode = RunMode::MainThread,
      .needs_tray = true,
      .body = [](CallContext& context) -> CommandResult {
        const Args& args = context.args;
        auto done = update_tray(*context.tray, args.text("state"), args.text("statusText"),
                                args.boolean("connected"), args.boolean("daemonOk"));
        if (!done) return fail(done.error());
        // Success carries no data, so the answer is JSON null.
        return Json(nullptr);
      },
  });
}

}  // namespace corvanta
