#include "base/json.hpp"

#include <algorithm>

namespace corvanta {

namespace {

// The deepest nesting of brackets outside strings, stopping as soon as it passes the limit;
// -1 when the text holds a NUL byte, which the parser would take for the end of the text.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (c == '\0') return -1;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxJsonDepth) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text) {
  int depth = nesting_depth(text);
  if (depth < 0) return std::unexpected(JsonError{false, "含有 NUL 字节"});
  if (depth > kMaxJsonDepth) {
    return std::unexpected(JsonError{true, "嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层"});
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::unexpected(JsonError{false, e.what()});
  }
}

}  // namespace corvanta
