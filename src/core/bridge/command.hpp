#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "bridge/arguments.hpp"

namespace corvanta {

class Desktop;
struct TrayItems;

enum class RunMode {
  MainThread,  // decoded and run on the thread that delivers the page's calls
  Async,       // decoded and run on the worker pool; the reply is handed back to the main thread
};

// What a body gets besides its decoded arguments: the application handle and, for the
// commands that declare it, the status item state.
struct CallContext {
  Desktop& desktop;
  TrayItems* tray;
  const Args& args;
};

using CommandBody = std::function<CommandResult(CallContext&)>;

struct Command {
  std::string name;
  std::vector<ArgDef> args;
  RunMode mode = RunMode::Async;
  bool needs_tray = false;
  CommandBody body;
};

class CommandTable {
 public:
  void add(Command command);
  // Exact, case-sensitive lookup.
  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

}  // namespace corvanta
