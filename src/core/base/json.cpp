#include "base/json.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/utf8.hpp"

namespace corvanta {

namespace {

struct Shape {
  bool has_nul = false;
  int deepest = 0;
  std::size_t values = 0;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Nesting and value count of a text in one pass over it, outside strings, stopping as soon as
// either passes its bound. Values are counted as a parser would meet them: the outermost one,
// and one more for every element or member a comma or the first entry of a bracket begins.
// Exact for a valid text; for an invalid one it only has to be an honest bound.
Shape shape_of(std::string_view text, std::size_t max_values) {
  Shape shape;
  int depth = 0;
  bool in_string = false, escaped = false, opened = false, any = false;
  for (char c : text) {
    if (c == '\0') {
      shape.has_nul = true;
      return shape;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (is_space(c)) continue;
    if (!any) {
      any = true;
      shape.values = 1;
    }
    if (opened && c != ']' && c != '}') ++shape.values;
    opened = false;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      shape.deepest = std::max(shape.deepest, ++depth);
      opened = true;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      ++shape.values;
    }
    if (shape.deepest > kMaxJsonDepth || shape.values > max_values) return shape;
  }
  return shape;
}

// "第 L 行第 C 列" of a byte offset, columns counted in characters.
std::string place_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列";
}

// The library's own description is English and quotes the offending bytes, which need not be
// valid UTF-8; the caller gets a Chinese sentence with the place instead.
std::string syntax_fault(std::string_view text, std::size_t byte) {
  if (std::all_of(text.begin(), text.end(), is_space)) return "内容为空";
  // The library counts from 1 and points one past the end when the text stopped early.
  if (byte > text.size()) return "内容在" + place_of(text, text.size()) + "意外结束";
  return place_of(text, byte == 0 ? 0 : byte - 1) + "不符合 JSON 语法";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at `at` (pointing at the backslash), or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Inside strings, a "\uD800"-style escape of a lone surrogate (valid JSON syntax, no Unicode
// text) and bytes that are not UTF-8 become U+FFFD, so that one bad name in an answer costs that
// name and not the whole answer. Answers nothing when the text needs no change; the structure
// (and so the bounds already checked) stays the same.
std::optional<std::string> with_bad_text_replaced(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  std::size_t copied = 0;  // text before this offset is already in `out`
  auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    out.append(text.substr(copied, from - copied));
    out.append(with);
    copied = to;
    changed = true;
  };
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      int unit = escaped_unit(text, i);
      if (is_high(unit) && is_low(escaped_unit(text, i + 6))) {
        i += 12;
      } else if (is_high(unit) || is_low(unit)) {
        replace(i, i + 6, "\\ufffd");
        i += 6;
      } else {
        i += 2;  // any other escape, valid or not, is the parser's to judge
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t end = i;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      std::string_view run = text.substr(i, end - i);
      if (!utf8::is_valid(run)) replace(i, end, utf8::decode_lossy(run));
      i = end;
    } else {
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text, std::size_t max_values) {
  Shape shape = shape_of(text, max_values);
  if (shape.has_nul) return std::unexpected(JsonError{JsonError::Kind::Syntax, "含有 NUL 字节"});
  if (shape.deepest > kMaxJsonDepth) {
    return std::unexpected(
        JsonError{JsonError::Kind::TooDeep, "嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层"});
  }
  if (shape.values > max_values) {
    return std::unexpected(JsonError{JsonError::Kind::TooManyValues,
                                     "超过 " + std::to_string(max_values) + " 个值的上限"});
  }
  auto repaired = with_bad_text_replaced(text);
  if (repaired) text = *repaired;
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return std::unexpected(JsonError{JsonError::Kind::Syntax, syntax_fault(text, e.byte)});
  } catch (const Json::out_of_range&) {
    return std::unexpected(JsonError{JsonError::Kind::Syntax, "数值超出可表示的范围"});
  } catch (const Json::exception&) {
    return std::unexpected(JsonError{JsonError::Kind::Syntax, "无法解析"});
  }
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvanta
