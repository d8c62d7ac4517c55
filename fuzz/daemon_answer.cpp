// A daemon answer: the first two bytes choose the status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "daemon/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  long status = 100 + (data[0] << 8 | data[1]) % 500;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto result = corvanta::daemon::read_answer(status, body);
  // Whatever is accepted goes to the page as text; a refusal is a text shown as it is, which
  // must be valid UTF-8 however broken the answer was.
  std::string text = result ? corvanta::to_json_text(*result) : result.error();
  if (!corvanta::utf8::is_valid(text)) std::abort();
  // What corvantactl prints keeps no control character but the line feed and the tab.
  for (unsigned char c : corvanta::utf8::escape_controls(text, true)) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) std::abort();
  }
  return 0;
}
