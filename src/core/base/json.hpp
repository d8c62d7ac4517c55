#pragma once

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

struct JsonError {
  bool too_deep = false;  // refused for its nesting; otherwise not one JSON value
  std::string text;       // a short description for the caller's own message
};

// Parses a text that must be exactly one JSON value: nothing after it, no NUL byte anywhere,
// nested at most kMaxJsonDepth deep. Every value that enters the program comes through here.
std::expected<Json, JsonError> parse_json(std::string_view text);

}  // namespace corvanta
