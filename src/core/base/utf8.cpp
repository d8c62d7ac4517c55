#include "base/utf8.hpp"

#include <array>
#include <cstdint>

namespace corvanta::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// What a lead byte promises, from the table of well-formed byte sequences of the Unicode
// standard (so overlong forms and surrogates are refused): the sequence's length and the range
// of its second byte. Length 0 for a byte that cannot begin a sequence.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
};

Lead lead(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// Bytes at `at` that belong to the sequence begun there: all of it when it is valid, else the
// maximal invalid part, which one replacement character stands for.
std::size_t sequence_bytes(std::string_view s, std::size_t at, bool& valid) {
  Lead rule = lead(static_cast<unsigned char>(s[at]));
  valid = false;
  if (rule.length == 0) return 1;
  std::size_t taken = 1;
  for (; taken < rule.length && at + taken < s.size(); ++taken) {
    auto next = static_cast<unsigned char>(s[at + taken]);
    unsigned char low = taken == 1 ? rule.low : 0x80;
    unsigned char high = taken == 1 ? rule.high : 0xBF;
    if (next < low || next > high) return taken;
  }
  valid = taken == rule.length;
  return taken;
}

std::size_t valid_sequence(std::string_view s, std::size_t at) {
  bool valid = false;
  std::size_t length = sequence_bytes(s, at, valid);
  return valid ? length : 0;
}

std::uint32_t decode_at(std::string_view s, std::size_t at, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(s[i]) & 0xFF; };
  if (length == 1) return byte(at);
  std::uint32_t value = byte(at) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(at + i) & 0x3F);
  return value;
}

bool is_white_space(std::uint32_t c) {
  static constexpr std::array<std::uint32_t, 9> kSingles = {0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                                            0x2029, 0x202F, 0x205F, 0x3000};
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  for (std::uint32_t single : kSingles) {
    if (single == c) return true;
  }
  return false;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t length = valid_sequence(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    bool valid = false;
    std::size_t length = sequence_bytes(bytes, at, valid);
    if (valid) {
      out.append(bytes.substr(at, length));
    } else {
      out.append(kReplacement);
    }
    at += length;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = valid_sequence(text, begin);
    if (length == 0 || !is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t length = valid_sequence(text, start);
    if (length != end - start || !is_white_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    // An invalid part counts once, as the replacement character it would decode to.
    bool valid = false;
    end += sequence_bytes(text, end, valid);
  }
  return text.substr(0, end);
}

std::string escape_controls(std::string_view text, bool keep_line_breaks) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [](std::string& out, unsigned code) {
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 15];
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      if (keep_line_breaks && (c == '\n' || c == '\t')) {
        out += static_cast<char>(c);
      } else {
        escape(out, c);
      }
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (CSI among them), are two bytes: C2 80 to C2 9F.
      escape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string size_text(std::size_t bytes) {
  if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (std::size_t{1} << 10) == 0)
    return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " 字节";
}

}  // namespace corvanta::utf8
