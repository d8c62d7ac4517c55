/*
 * Finds the home folder, the running program and its resource folder. The path from
 * current_executable_path suits resource_dir_for, which works from the text of the path and then
 * checks that the folder exists.
 */
#include "base/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace corvanta {

std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::filesystem::path(home) : std::filesystem::path("/");
}

std::expected<std::filesystem::path, std::string> current_executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no room given, this call fails but stores the needed size for the second one.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::unexpected(std::string("无法取得程序路径"));
  }
  // Drops the terminating NUL and anything after it, which would otherwise become part of the
  // path.
  buffer.resize(std::strlen(buffer.c_str()));
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buffer, ec);
  if (ec) return std::unexpected(ec.message());
  return resolved;
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
#endif
}

std::expected<std::filesystem::path, std::string> resource_dir_for(
    const std::filesystem::path& executable) {
  // "/opt/x/bin/app" gives "/opt/x/bin/../share/corvanta", then "/opt/x/share/corvanta".
  auto folder = (executable.parent_path() / ".." / "share" / "corvanta").lexically_normal();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected("找不到应用资源目录：" + folder.string());
  }
  return folder;
}

}  // namespace corvanta
