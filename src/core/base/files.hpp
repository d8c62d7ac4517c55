#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace corvanta::files {

// Creates the folder and any missing parents with `mode` (narrowed by the file-creation mask);
// folders that exist are left as they are.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder, mode_t mode);

// Replaces the file's content as one step: the text goes to a temporary file in the same folder,
// reaches the disk, and is renamed over the old file, so a crash or a full disk leaves either
// the old or the new content, never a part. A symbolic link to a regular file (or to nothing yet)
// is followed, not replaced; one to anything else is replaced.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view content, mode_t mode);

// Removes the file; one that does not exist counts as removed.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

enum class ReadRefusal {
  Missing,     // nothing at the path (or a missing folder on the way)
  NotRegular,  // a folder, FIFO, socket or device
  TooLarge,    // more than the caller's cap
  Unreadable,  // no permission, or a read error
};

// The whole content of a regular file of at most `max_bytes`. It is opened without blocking, so
// a FIFO or a device is refused at once instead of hanging or streaming without end.
std::expected<std::string, ReadRefusal> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes);

// Removes what interrupted replace_file calls left of `path` (its own temporary-name pattern,
// in its own folder). Call it only while holding the lock every writer of `path` takes, so no
// running write loses its file.
void remove_interrupted_writes(const std::filesystem::path& path);

// An exclusive advisory lock on a lock file, released when the object goes. Writers in other
// processes wait for it; `limit` bounds the wait.
class FileLock {
 public:
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& lock_file,
                                                      std::chrono::milliseconds limit);
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace corvanta::files
