#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "daemon/client.hpp"

namespace corvanta::daemon {

namespace {

// The whole file, or nothing when it cannot be opened or read (a folder included).
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

std::optional<std::string> token_from(const std::filesystem::path& file) {
  auto content = read_whole(file);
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
