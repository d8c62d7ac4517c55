#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::manager {

// A decimal unsigned 64-bit number with an optional leading "+"; nothing for empty text, a lone
// sign, any other character, or overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// At most 300 bytes of the trimmed text, the end kept, after "…" when something was cut. The cut
// moves forward to the next character boundary so the result stays valid UTF-8.
std::string tail(std::string_view text);

}  // namespace corvanta::manager
