#include "daemon/service_state.hpp"

#include <unistd.h>

#include <charconv>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace corvanta::daemon {

CommandResult service_state(const Endpoint& endpoint) {
  auto record =
      files::read_regular_file(endpoint.production_token_file.parent_path() / "owner", 64);
  if (!record) return Json{{"installed", false}, {"mine", false}};
  auto text = utf8::trim(*record);
  unsigned long uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  bool valid = !text.empty() && ec == std::errc() && end == text.data() + text.size();
  return Json{{"installed", valid}, {"mine", valid && uid == geteuid()}};
}

CommandBody service_state_body(const Endpoint& endpoint) {
  return [endpoint](CallContext&) { return service_state(endpoint); };
}

}  // namespace corvanta::daemon
