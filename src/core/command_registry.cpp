#include "bridge/command_table.hpp"
#include "commands.hpp"

namespace corvanta {

CommandTable build_command_table() {
  CommandTable table;
  return table;
}

}  // namespace corvanta
