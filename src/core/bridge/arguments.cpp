#include "bridge/arguments.hpp"

#include <cmath>
#include <stdexcept>

namespace corvanta {

std::string_view describe(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "string";
    case ArgType::Bool:
      return "boolean";
    case ArgType::U16:
      return "u16";
    case ArgType::OptionalBool:
      return "boolean or null";
    case ArgType::OptionalU16:
      return "u16 or null";
  }
  return "?";
}

namespace {

std::string found_type(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return "integer " + value.dump();
  if (value.is_number_float()) return "floating point " + value.dump();
  if (value.is_string()) return "string " + value.dump();
  if (value.is_boolean()) return "boolean " + value.dump();
  if (value.is_null()) return "null";
  if (value.is_array()) return "sequence";
  return "map";
}

// Answers the reason a value does not fit, or nothing when it fits.
std::optional<std::string> misfit(const Json& value, ArgType type) {
  bool optional = type == ArgType::OptionalBool || type == ArgType::OptionalU16;
  if (optional && value.is_null()) return std::nullopt;
  switch (type) {
    case ArgType::Text:
      if (value.is_string()) return std::nullopt;
      return "invalid type: " + found_type(value) + ", expected a string";
    case ArgType::Bool:
    case ArgType::OptionalBool:
      if (value.is_boolean()) return std::nullopt;
      return "invalid type: " + found_type(value) + ", expected a boolean";
    case ArgType::U16:
    case ArgType::OptionalU16:
      if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) return std::nullopt;
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
          value.get<std::int64_t>() <= 65535) {
        return std::nullopt;
      }
      if (value.is_number()) {
        return "invalid value: " + found_type(value) + ", expected an integer from 0 to 65535";
      }
      return "invalid type: " + found_type(value) + ", expected u16";
  }
  return "unknown argument type";
}

std::string invalid_args(const std::string& key, std::string_view command) {
  return "invalid args `" + key + "` for command `" + std::string(command) + "`: ";
}

}  // namespace

std::expected<Args, std::string> decode_arguments(std::string_view command,
                                                  const std::vector<ArgDef>& defs,
                                                  const Json& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) {
    return std::unexpected("命令 " + std::string(command) + " 的参数必须是 JSON 对象");
  }
  std::map<std::string, Json> values;
  for (const auto& def : defs) {
    bool optional = def.type == ArgType::OptionalBool || def.type == ArgType::OptionalU16;
    auto member = arguments.is_object() ? arguments.find(def.key) : arguments.end();
    if (!arguments.is_object() || member == arguments.end()) {
      if (optional) {
        values.emplace(def.key, nullptr);
        continue;
      }
      return std::unexpected(invalid_args(def.key, command) + "command " + std::string(command) +
                             " missing required key " + def.key);
    }
    if (auto reason = misfit(*member, def.type)) {
      return std::unexpected(invalid_args(def.key, command) + *reason);
    }
    values.emplace(def.key, *member);
  }
  return Args(std::move(values));
}

const Json& Args::at(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("undeclared argument " + key);
  return it->second;
}

const std::string& Args::text(const std::string& key) const {
  return at(key).get_ref<const std::string&>();
}

bool Args::boolean(const std::string& key) const {
  return at(key).get<bool>();
}

std::uint16_t Args::u16(const std::string& key) const {
  return static_cast<std::uint16_t>(at(key).get<std::uint64_t>());
}

std::optional<bool> Args::optional_bool(const std::string& key) const {
  const Json& v = at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::uint16_t> Args::optional_u16(const std::string& key) const {
  const Json& v = at(key);
  if (v.is_null()) return std::nullopt;
  return static_cast<std::uint16_t>(v.get<std::uint64_t>());
}

}  // namespace corvanta
