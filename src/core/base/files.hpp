#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanta::files {

// Creates the folder and any missing parents with `mode` (narrowed by the file-creation mask);
// folders that exist are left as they are.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder, mode_t mode);

// Replaces the file's content as one step: the text goes to a temporary file in the same folder,
// reaches the disk, and is renamed over the old file, so a crash or a full disk leaves either
// the old or the new content, never a part. A symbolic link is followed, not replaced.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view content, mode_t mode);

// Removes the file; one that does not exist counts as removed.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

}  // namespace corvanta::files
