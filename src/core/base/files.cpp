/*
 * Creates folders, reads, replaces and removes whole files, and locks between processes, using
 * POSIX descriptor calls. Failures of these calls come back as values: a message built from errno,
 * or a ReadRefusal when reading. None of the file functions takes the lock itself, so a writer
 * acquires FileLock first, then clears leftovers or replaces the file while the object lives. The
 * temporary name ties replace_file to remove_interrupted_writes: change the pattern in one and the
 * other must follow.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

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
    // A write of zero bytes sets no errno; without this, replace_file could read an error of 0 and
    // rename an incomplete file into place.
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
    // A trailing slash yields an empty last part, and the root cannot be created.
    if (part.empty() || part == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return system_failure("无法创建目录", partial, errno);
  }
  // EEXIST above also covers a plain file of that name, so the finished path is checked. stat
  // follows links, so a link to a folder passes.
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
    // Writing through a link to a device or a folder would replace that, not our file.
    auto kind = fs::status(path, ec).type();
    bool usable = kind == fs::file_type::regular || kind == fs::file_type::not_found;
    if (!ec && usable) target = resolved;
  }
  // Staying in the target's folder keeps the rename within one file system. For "a.json" the name
  // becomes ".a.json." plus six characters.
  std::string temporary =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return system_failure("无法写入文件", target, errno);
  int error = 0;
  // The first failing call stops the chain, so errno is still its own. fchmod sets the exact mode,
  // which the file-creation mask does not narrow, and fsync must come before the rename so the
  // name never leads to unwritten content.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, content) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return system_failure("无法写入文件", target, error);
  }
  // The rename itself reaches the disk with the folder.
  int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure here is not reported, since the new content is already in place under its name.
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

std::expected<std::string, ReadRefusal> read_regular_file(const fs::path& path,
                                                          std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno == ENOENT || errno == ENOTDIR ? ReadRefusal::Missing
                                                               : ReadRefusal::Unreadable);
  }
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Checking the open descriptor, not the path, means the file examined is the one read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return std::unexpected(ReadRefusal::Unreadable);
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadRefusal::NotRegular);
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return std::unexpected(ReadRefusal::TooLarge);
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadRefusal::Unreadable);
    if (n == 0) return content;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(ReadRefusal::TooLarge);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

void remove_interrupted_writes(const fs::path& path) {
  // replace_file's pattern: "." + name + "." + six characters chosen by mkostemp.
  const std::string prefix = "." + path.filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    // For "a.json" the prefix has 8 characters, so only names of exactly 14 go on.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    bool random_tail =
        std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    std::error_code ignored;
    if (random_tail && entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
  }
}

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& lock_file,
                                                       std::chrono::milliseconds limit) {
  // The descriptor must not pass to a started program, because a flock lasts until every copy of
  // the descriptor is closed.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return system_failure("无法锁定文件", lock_file, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return system_failure("无法锁定文件", lock_file, EINVAL);
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Trying without blocking, with 5 ms pauses, is what lets the limit end the wait. A limit of
  // zero still gets one try.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      // Running out of time is reported as EBUSY; other errors keep their own description.
      int error = errno == EINTR || errno == EWOULDBLOCK ? EBUSY : errno;
      ::close(fd);
      return system_failure("无法锁定文件", lock_file, error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return FileLock(fd);
}

// A moved-from lock holds -1 and closes nothing.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace corvanta::files
