/*
 * Checks, repairs and cuts UTF-8 text. The work rests on next, which decodes one sequence
 * strictly; the public functions walk the input with it and differ in what they do when it fails:
 * is_valid rejects, decode_lossy substitutes, trim stops and first_scalars steps one byte. The
 * views that trim and first_scalars return point into the caller's bytes, which must outlive them.
 */
#include "daemon/utf8.hpp"

#include <cstdint>
#include <optional>

namespace corvanta::utf8 {

namespace {

struct Scalar {
  char32_t value;
  std::size_t length;
};

// Decodes one scalar value at the start of `bytes`; nothing when the sequence is invalid
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<Scalar> next(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // Reads the first byte unchecked, so callers must pass at least one byte.
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return Scalar{lead, 1};
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // E2 82 AC gives 2, then 0x82, then 0x20AC, which passes; C0 AF gives 0x2F, below the two-byte
  // minimum 0x80, and is refused as overlong.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Scalar{value, length};
}

// The length of the longest prefix that could still start a valid sequence, at least one byte,
// so that a truncated sequence becomes a single replacement character.
std::size_t invalid_length(std::string_view bytes) {
  auto lead = static_cast<std::uint8_t>(bytes[0]);
  std::size_t expected = (lead & 0xE0) == 0xC0   ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 1;
  // For E2 82 41 the count stops at 2, so the 41 after the broken sequence survives as its own
  // character.
  std::size_t i = 1;
  while (i < expected && i < bytes.size() && (static_cast<std::uint8_t>(bytes[i]) & 0xC0) == 0x80) {
    ++i;
  }
  return i;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The scalar value that ends at `end` in valid text.
Scalar previous(std::string_view text, std::size_t end) {
  // Needs end to be at least 1, or the subtraction wraps.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  auto scalar = next(text.substr(start, end - start));
  // The fallback value 0 is not a space, so trim stops at bytes that do not decode.
  return scalar.value_or(Scalar{0, end - start});
}

}  // namespace

bool is_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    auto scalar = next(bytes);
    if (!scalar) return false;
    bytes.remove_prefix(scalar->length);
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string text;
  // Only a first estimate: a replacement takes three bytes even for one bad byte, so the text can
  // outgrow it.
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto scalar = next(bytes)) {
      text.append(bytes.substr(0, scalar->length));
      bytes.remove_prefix(scalar->length);
    } else {
      text.append("\xEF\xBF\xBD");
      bytes.remove_prefix(invalid_length(bytes));
    }
  }
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    auto scalar = next(text);
    if (!scalar || !is_space(scalar->value)) break;
    text.remove_prefix(scalar->length);
  }
  while (!text.empty()) {
    auto scalar = previous(text, text.size());
    if (!is_space(scalar.value)) break;
    text.remove_suffix(scalar.length);
  }
  return text;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    auto scalar = next(text.substr(end));
    // Advancing by whole sequences keeps characters of valid text intact: with count 2, "a€b" is
    // cut after 1 + 3 = 4 bytes.
    end += scalar ? scalar->length : 1;
  }
  return text.substr(0, end);
}

}  // namespace corvanta::utf8
