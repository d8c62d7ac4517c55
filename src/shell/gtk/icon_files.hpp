#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "bridge/desktop.hpp"

namespace corvanta::gtk {

// The status item's icons as PNG files in a private folder (in the user's runtime folder when
// there is one). The indicator only redraws for a new path, so every image gets a fresh name
// and the previous file is removed once the indicator points at the new one.
class IconFolder {
 public:
  static std::expected<IconFolder, std::string> create();
  IconFolder(IconFolder&&) noexcept;
  IconFolder& operator=(IconFolder&&) = delete;
  ~IconFolder();

  // Writes the image under a new name and answers its path.
  std::expected<std::filesystem::path, std::string> write(const DotImage& image);
  // Removes every file but `current`.
  void remove_all_but(const std::filesystem::path& current);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  explicit IconFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
  std::uint64_t counter_ = 0;
};

}  // namespace corvanta::gtk
