/*
 * Strict number parsing for version texts and a bounded excerpt of process output for failure
 * messages.
 */
#include "manager/text.hpp"

#include <limits>

#include "base/utf8.hpp"

namespace corvanta::manager {

namespace {

constexpr std::size_t kTailBytes = 300;

// Bytes 0x80 to 0xBF, which in UTF-8 only occur inside a character.
bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a 5 still fits, a 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string tail(std::string_view text) {
  std::string_view trimmed = utf8::trim(text);
  if (trimmed.size() <= kTailBytes) return std::string(trimmed);
  // A cut inside a three-byte character moves on by one or two bytes; the ellipsis is not counted
  // in the 300.
  std::size_t cut = trimmed.size() - kTailBytes;
  while (cut < trimmed.size() && continuation(static_cast<unsigned char>(trimmed[cut]))) ++cut;
  return "…" + std::string(trimmed.substr(cut));
}

}  // namespace corvanta::manager
