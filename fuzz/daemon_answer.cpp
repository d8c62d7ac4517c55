// A daemon answer: the first two bytes choose the status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  long status = 100 + (data[0] << 8 | data[1]) % 500;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto result = corvanta::daemon::read_answer(status, body);
  // Whatever is accepted goes to the page as text.
  if (result) (void)result->dump().size();
  return 0;
}
