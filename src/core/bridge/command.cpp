/*
 * Keeps the commands in the order they were added, finds them by linear search and refuses a
 * duplicate name by throwing.
 */
#include "bridge/command.hpp"

#include <stdexcept>

namespace corvanta {

void CommandTable::add(Command command) {
  if (find(command.name) != nullptr) throw std::logic_error("duplicate command " + command.name);
  commands_.push_back(std::move(command));
}

// The pointer leads into the vector, so a later add() can invalidate it.
const Command* CommandTable::find(std::string_view name) const {
  for (const auto& command : commands_) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace corvanta
