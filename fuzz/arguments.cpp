// A page call's arguments, as text, through the JSON reader and every command's decoder.
#include "bridge/arguments.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const corvanta::CommandTable table = corvanta::command_table();
  auto parsed = corvanta::parse_json({reinterpret_cast<const char*>(data), size});
  if (!parsed) return 0;
  for (const auto& command : table.commands()) {
    auto args = corvanta::decode_arguments(command.name, command.args, *parsed);
    if (!args) (void)args.error().size();
  }
  return 0;
}
