// A finished console manager run: the first byte chooses the exit status (or a signal), the
// rest is standard output and standard error, split at the first 0xFF byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.hpp"
#include "manager/runner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  corvanta::process::Outcome outcome;
  outcome.started = true;
  if (data[0] < 0xF0) {
    outcome.exit_code = data[0] % 4;
  } else {
    outcome.signal = 9;
  }
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto split = rest.find('\xFF');
  outcome.out = rest.substr(0, split);
  if (split != std::string::npos) outcome.err = rest.substr(split + 1);
  auto result = corvanta::manager::read_outcome(outcome);
  // The refusal quotes the outputs' tails: it must be valid UTF-8 whatever they held.
  std::string text = result ? corvanta::to_json_text(*result) : result.error();
  if (!corvanta::utf8::is_valid(text)) std::abort();
  return 0;
}
