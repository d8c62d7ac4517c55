#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvanta {

// The default object type keeps members in ascending byte order, which is the order every
// JSON text the core writes must have.
using Json = nlohmann::json;

// A command's one reply: a JSON value, or the error text the page shows unchanged.
using CommandResult = std::expected<Json, std::string>;

inline CommandResult fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Nesting deeper than this is refused while parsing, so nothing recursive (printing, copying,
// comparing) ever meets an unbounded value.
inline constexpr int kMaxJsonDepth = 512;

// How many values (every scalar, array and object, the outermost one included; object keys do
// not count) one text may hold unless its reader allows another number. Memory and time follow
// the count far more than the length: ten million empty objects fit in 30 MiB.
inline constexpr std::size_t kDefaultMaxJsonValues = 65536;

struct JsonError {
  enum class Kind {
    Syntax,         // not one JSON value
    TooDeep,        // nested deeper than kMaxJsonDepth
    TooManyValues,  // more values than the reader allows
  };
  Kind kind = Kind::Syntax;
  std::string text;  // a short Chinese description for the caller's own message

  bool too_deep() const { return kind == Kind::TooDeep; }
};

// Parses a text that must be exactly one JSON value: nothing after it, no NUL byte anywhere,
// nested at most kMaxJsonDepth deep, holding at most `max_values` values. Both bounds are
// checked before anything is built. Inside strings, lone surrogate escapes and bytes that are not
// UTF-8 become U+FFFD: a field that is no text never makes the whole value unreadable. Every value
// that enters the program comes through here.
std::expected<Json, JsonError> parse_json(std::string_view text,
                                          std::size_t max_values = kDefaultMaxJsonValues);

// Compact JSON text with members in ascending byte order; invalid UTF-8 inside strings (which
// a parsed value never holds) is replaced rather than thrown on.
std::string to_json_text(const Json& value);

}  // namespace corvanta
