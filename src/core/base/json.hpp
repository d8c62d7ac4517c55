#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace corvanta {

// The default object type keeps members in ascending byte order, which is the order every
// JSON text the core writes must have.
using Json = nlohmann::json;

// A command's one reply: a JSON value, or the error text the page shows unchanged.
using CommandResult = std::expected<Json, std::string>;

inline CommandResult fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace corvanta
