// The installer's output: standard error and standard output, split at the first 0xFF byte,
// mapped to the cancel check and the failure text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installer/script_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto split = all.find('\xFF');
  std::string_view err = all.substr(0, split);
  std::string_view out =
      split == std::string_view::npos ? std::string_view() : all.substr(split + 1);
  (void)corvanta::installer::reports_cancel(err);
  (void)corvanta::installer::install_failure_text(err, out).size();
  return 0;
}
