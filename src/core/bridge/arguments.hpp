#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvanta {

enum class ArgType { Text, Bool, U16, OptionalBool, OptionalU16 };

struct ArgDef {
  std::string key;
  ArgType type;
};

std::string_view describe(ArgType type);

// Arguments after decoding: every declared key holds a value of its declared type, or null for
// an optional argument that was absent or null.
class Args {
 public:
  Args() = default;
  explicit Args(std::map<std::string, Json> values) : values_(std::move(values)) {}

  const std::string& text(const std::string& key) const;
  bool boolean(const std::string& key) const;
  std::uint16_t u16(const std::string& key) const;
  std::optional<bool> optional_bool(const std::string& key) const;
  std::optional<std::uint16_t> optional_u16(const std::string& key) const;

 private:
  const Json& at(const std::string& key) const;
  std::map<std::string, Json> values_;
};

// Decodes the page's argument object in table order; the first failure names the key and the
// command and no body runs.
std::expected<Args, std::string> decode_arguments(std::string_view command,
                                                  const std::vector<ArgDef>& defs,
                                                  const Json& arguments);

}  // namespace corvanta
