#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace corvanta::files {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> system_failure(const std::string& what, const fs::path& path,
                                            int error) {
  return std::unexpected(what + " " + path.string() + "：" + std::strerror(error));
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> create_folders(const fs::path& folder, mode_t mode) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return system_failure("无法创建目录", partial, errno);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return system_failure("无法创建目录", folder, errno);
  if (!S_ISDIR(info.st_mode)) return system_failure("无法创建目录", folder, ENOTDIR);
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view content,
                                              mode_t mode) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    auto resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return system_failure("无法写入文件", target, errno);
  int error = 0;
  if (::fchmod(fd, mode) != 0 || !write_all(fd, content) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return system_failure("无法写入文件", target, error);
  }
  // The rename itself reaches the disk with the folder.
  int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

std::expected<void, std::string> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return system_failure("无法删除文件", path, errno);
}

}  // namespace corvanta::files
