/*
 * Finds a command by name, runs it on the calling thread or on the worker pool, and passes the
 * outcome to the caller's reply. Both entry points share run, which decodes the arguments, checks
 * the tray state and turns an exception from the body into a failure. Work queued on the pool
 * keeps a pointer to this Bridge and to the Command, so both must outlive it, and the table must
 * not change meanwhile.
 */
#include "bridge/bridge.hpp"

#include <exception>
#include <memory>

#include "bridge/desktop.hpp"

namespace corvanta {

namespace {

std::string not_found_text(const std::string& name) {
  return "没有名为 " + name + " 的命令";
}

}  // namespace

Bridge::Bridge(const CommandTable& table, Desktop& desktop, WorkerPool& pool)
    : table_(table), desktop_(desktop), pool_(pool) {}

CommandResult Bridge::run(const Command& command, const Json& arguments) {
  auto args = decode_arguments(command.name, command.args, arguments);
  if (!args) return fail(args.error());
  // Read once, so that the check and the context see the same pointer even if set_tray runs on
  // another thread in between.
  TrayItems* tray = tray_.load();
  if (command.needs_tray && tray == nullptr) {
    // The wording is part of the command contract; keep it as it is.
    return fail("state not managed for field `TrayItems` on command `" + command.name + "`");
  }
  CallContext context{desktop_, tray, *args};
  // An exception that left this function would skip the reply, and the page's call would not get
  // its result or the reason.
  try {
    return command.body(context);
  } catch (const std::exception& e) {
    return fail("命令 " + command.name + " 的后台任务异常结束：" + e.what());
  } catch (...) {
    return fail("命令 " + command.name + " 的后台任务异常结束");
  }
}

void Bridge::call(const std::string& name, const Json& arguments, Reply reply) {
  const Command* command = table_.find(name);
  if (command == nullptr) {
    reply(fail(not_found_text(name)));
    return;
  }
  if (command->mode == RunMode::MainThread) {
    reply(run(*command, arguments));
    return;
  }
  // The worker's closure and the one posted back hold the same Reply, so its captured state is not
  // copied between them.
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  pool_.submit([this, command, arguments, shared_reply] {
    auto result = run(*command, arguments);
    desktop_.post_to_main([shared_reply, result = std::move(result)]() mutable {
      (*shared_reply)(std::move(result));
    });
  });
}

void Bridge::call_encoded(const std::string& name, const Json& arguments, Encode encode,
                          TextReply reply) {
  const Command* command = table_.find(name);
  if (command == nullptr) {
    reply(encode(fail(not_found_text(name))));
    return;
  }
  if (command->mode == RunMode::MainThread) {
    reply(encode(run(*command, arguments)));
    return;
  }
  auto shared_reply = std::make_shared<TextReply>(std::move(reply));
  pool_.submit([this, command, arguments, encode = std::move(encode), shared_reply] {
    auto text = encode(run(*command, arguments));
    desktop_.post_to_main(
        [shared_reply, text = std::move(text)]() mutable { (*shared_reply)(std::move(text)); });
  });
}

}  // namespace corvanta
