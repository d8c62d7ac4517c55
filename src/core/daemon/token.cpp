#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "daemon/client.hpp"

namespace corvanta::daemon {

namespace {

// A token is a line of a few dozen characters; the cap only keeps a runaway file out.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

std::optional<std::string> token_from(const std::filesystem::path& file) {
  // A FIFO or a device is refused at once, not waited on or read without end.
  auto content = files::read_regular_file(file, kMaxTokenFileBytes);
  if (!content || !utf8::is_valid(*content)) return std::nullopt;
  auto token = utf8::trim(*content);
  // A line break or NUL inside would split or cut the header the token travels in.
  if (token.empty() || token.find_first_of(std::string_view("\r\n\0", 3)) != token.npos) {
    return std::nullopt;
  }
  return std::string(token);
}

}  // namespace

std::filesystem::path user_token_file() {
  return home_folder() / product::kUserTokenFile;
}

std::optional<std::string> discover_token(const Endpoint& endpoint) {
  if (auto token = token_from(endpoint.production_token_file)) return token;
  return token_from(user_token_file());
}

}  // namespace corvanta::daemon
