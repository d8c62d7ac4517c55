#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "bridge/command.hpp"
#include "bridge/worker_pool.hpp"

namespace corvanta {

using Reply = std::function<void(CommandResult)>;
// A result already turned into text (JSON text on success), or the error text.
using TextResult = std::expected<std::string, std::string>;
using Encode = std::function<TextResult(CommandResult)>;
using TextReply = std::function<void(TextResult)>;

// Takes the page's calls on the main thread and answers each exactly once.
class Bridge {
 public:
  Bridge(const CommandTable& table, Desktop& desktop, WorkerPool& pool);

  // Registers the status item state; calls of commands that need it fail until then.
  void set_tray(TrayItems* tray) { tray_.store(tray); }

  // Call on the main thread. Main-thread commands reply before this returns; asynchronous ones
  // reply later through Desktop::post_to_main.
  void call(const std::string& name, const Json& arguments, Reply reply);

  // Like call(), but the result is turned into text by `encode` where it was made: on the worker
  // for asynchronous commands, so that the main thread never holds or converts a large value.
  void call_encoded(const std::string& name, const Json& arguments, Encode encode, TextReply reply);

 private:
  CommandResult run(const Command& command, const Json& arguments);

  const CommandTable& table_;
  Desktop& desktop_;
  WorkerPool& pool_;
  std::atomic<TrayItems*> tray_{nullptr};
};

}  // namespace corvanta
