/*
 * Assembles the shell, worker pool and bridge, runs the shell and ends the process with the code
 * it returns. The setup hook is called during that run and yields the tray record, which is stored
 * outside the hook so that it outlives the call.
 */
#include "run.hpp"

#include <algorithm>
#include <iostream>
#include <memory>

#include "app/startup.hpp"
#include "base/end_process.hpp"
#include "bridge/bridge.hpp"
#include "bridge/worker_pool.hpp"
#include "gtk_shell.hpp"
#include "tray/tray.hpp"

namespace corvanta {

void run(RunOptions options) {
  auto policy = content_security_policy(options.account_url);
  if (!policy) {
    std::cerr << "corvanta: 构建应用失败：" << policy.error() << std::endl;
    end_process(1);
  }
  bool automation =
      std::ranges::find(options.args, std::string(kAutomationFlag)) != options.args.end();

  // An explicit unique option wins; left unset, a run with --automation is not unique and a run
  // without it is.
  gtk::GtkShell shell({.page = options.page,
                       .content_security_policy = *policy,
                       .application_id = options.application_id,
                       .automation = automation,
                       .unique = options.unique.value_or(!automation),
                       .service = has_service_flag(options.args)});
  WorkerPool pool;
  Bridge bridge(options.table, shell, pool);
  shell.set_bridge(&bridge);

  // Kept for the life of the process: update_tray and app_settings_set reach it by reference.
  std::unique_ptr<TrayItems> tray;
  int code = shell.run([&]() -> std::expected<void, std::string> {
    auto items = run_setup(shell, bridge, options.args);
    // An error returned from the hook makes the shell print it and quit with code 1.
    if (!items) return std::unexpected(items.error());
    tray = std::move(*items);
    return {};
  });
  end_process(code);
}

}  // namespace corvanta
