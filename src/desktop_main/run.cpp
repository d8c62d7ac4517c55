#include "run.hpp"

#include <algorithm>
#include <iostream>
#include <memory>

#include "app/startup.hpp"
#include "base/end_process.hpp"
#include "base/process.hpp"
#include "bridge/bridge.hpp"
#include "bridge/worker_pool.hpp"
#include "gtk_shell.hpp"
#include "manager/resident.hpp"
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

  gtk::GtkShell shell({.page = options.page,
                       .content_security_policy = *policy,
                       .application_id = options.application_id,
                       .automation = automation,
                       .unique = options.unique.value_or(!automation),
                       .service = has_service_flag(options.args)});
  // The panel's console reads go to one manager process for the session instead of a Node.js
  // each; it is never destroyed (commands may still run at exit), end_children() ends it.
  auto* resident = new manager::ResidentManager();
  manager::use_resident(resident);
  WorkerPool pool;
  Bridge bridge(options.table, shell, pool);
  shell.set_bridge(&bridge);

  // Kept for the life of the process: update_tray and app_settings_set reach it by reference.
  std::unique_ptr<TrayItems> tray;
  int code = shell.run([&]() -> std::expected<void, std::string> {
    auto items = run_setup(shell, bridge, options.args);
    if (!items) return std::unexpected(items.error());
    tray = std::move(*items);
    return {};
  });
  // Manager runs still in flight (a status read, a console start) end with the application
  // instead of living on under pid 1.
  process::end_children();
  end_process(code);
}

}  // namespace corvanta
