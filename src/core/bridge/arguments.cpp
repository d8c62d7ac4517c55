/*
 * Checks the JSON arguments of a call against a command's declared table and builds the Chinese
 * error text when one does not fit. decode_arguments goes through the table in order, tests each
 * value with misfit, and stops at the first failure, so it yields an Args only when every declared
 * key passed. The typed getters then read the stored values without checking them again, which
 * relies on callers asking for a key under the type it was declared with. Keys that the table does
 * not declare are ignored.
 */
#include "bridge/arguments.hpp"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "base/utf8.hpp"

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

// A found value is quoted so that the reader sees what was sent; a long one is cut.
constexpr std::size_t kShownValueChars = 40;

// The cut counts Unicode scalar values of the JSON text, so it never splits a multi-byte
// character. The quotes count too: a string of 50 ASCII letters has 52 scalars and is shown as the
// opening quote, 39 letters and "…".
std::string shown(const Json& value) {
  std::string text = to_json_text(value);
  std::string_view head = utf8::first_scalars(text, kShownValueChars);
  return std::string(head) + (head.size() < text.size() ? "…" : "");
}

std::string found_type(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return "整数 " + shown(value);
  if (value.is_number_float()) return "小数 " + shown(value);
  if (value.is_string()) return "字符串 " + shown(value);
  if (value.is_boolean()) return "布尔值 " + shown(value);
  if (value.is_null()) return "null";
  if (value.is_array()) return "数组";
  return "对象";
}

std::string_view expected_type(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "字符串";
    case ArgType::Bool:
    case ArgType::OptionalBool:
      return "布尔值（true 或 false）";
    case ArgType::U16:
    case ArgType::OptionalU16:
      return "0 到 65535 之间的整数";
  }
  return "?";
}

// Nothing is converted: the string "1" does not fit U16, and neither does the float 1.0.
bool fits(const Json& value, ArgType type) {
  bool optional = type == ArgType::OptionalBool || type == ArgType::OptionalU16;
  if (optional && value.is_null()) return true;
  switch (type) {
    case ArgType::Text:
      return value.is_string();
    case ArgType::Bool:
    case ArgType::OptionalBool:
      return value.is_boolean();
    case ArgType::U16:
    case ArgType::OptionalU16:
      // 65536 is refused here; otherwise the cast in Args::u16 would later wrap it to 0.
      if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 65535;
      return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
             value.get<std::int64_t>() <= 65535;
  }
  return false;
}

// Chinese text followed by a word that begins with a Latin letter or a digit gets a space
// between them.
std::string spaced(std::string_view chinese, const std::string& word) {
  // std::isalnum is undefined for a negative char, and the bytes of Chinese text can be negative
  // where char is signed, hence the cast.
  bool latin = !word.empty() && std::isalnum(static_cast<unsigned char>(word.front()));
  return std::string(chinese) + (latin ? " " : "") + word;
}

// Answers the reason a value does not fit, or nothing when it fits.
std::optional<std::string> misfit(const Json& value, ArgType type) {
  if (fits(value, type)) return std::nullopt;
  bool optional = type == ArgType::OptionalBool || type == ArgType::OptionalU16;
  return spaced("应为", std::string(expected_type(type)) + (optional ? "或 null" : "")) + "，" +
         spaced("收到的是", found_type(value));
}

}  // namespace

std::expected<Args, std::string> decode_arguments(std::string_view command,
                                                  const std::vector<ArgDef>& defs,
                                                  const Json& arguments) {
  // Null counts as an object without members, so a command whose arguments are all optional can be
  // called with no arguments.
  if (!arguments.is_null() && !arguments.is_object()) {
    return std::unexpected("命令 " + std::string(command) + " 的参数必须是 JSON 对象");
  }
  std::map<std::string, Json> values;
  for (const auto& def : defs) {
    bool optional = def.type == ArgType::OptionalBool || def.type == ArgType::OptionalU16;
    auto member = arguments.is_object() ? arguments.find(def.key) : arguments.end();
    if (!arguments.is_object() || member == arguments.end()) {
      if (optional) {
        // The null is stored so that at() finds the key and the optional getters answer nullopt;
        // without an entry they would throw.
        values.emplace(def.key, nullptr);
        continue;
      }
      return std::unexpected("命令 " + std::string(command) + " 缺少必需的参数 " + def.key);
    }
    if (auto reason = misfit(*member, def.type)) {
      return std::unexpected("命令 " + std::string(command) + " 的参数 " + def.key + " 无效：" +
                             *reason);
    }
    values.emplace(def.key, *member);
  }
  return Args(std::move(values));
}

// Throws for a key missing from the declared table, which is a mistake in the command body and not
// in the page's input.
const Json& Args::at(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("undeclared argument " + key);
  return it->second;
}

// The reference points into this Args and must not outlive it; Bridge::run destroys its Args when
// it returns.
const std::string& Args::text(const std::string& key) const {
  return at(key).get_ref<const std::string&>();
}

bool Args::boolean(const std::string& key) const {
  return at(key).get<bool>();
}

std::uint16_t Args::u16(const std::string& key) const {
  // The cast loses nothing for a declared U16, since fits() let only 0 to 65535 through.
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
