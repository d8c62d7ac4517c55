#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/desktop.hpp"

namespace corvanta::gtk {

// The status item's icons as a small icon theme in a private folder (in the user's runtime folder
// when there is one): the dot at each size panels ask for, drawn at that size, at scale 1 and 2,
// so that it is sharp on every panel and screen. The indicator only redraws for a new name, so
// every image gets a fresh name and the previous files are removed once the indicator shows the
// new one.
class IconFolder {
 public:
  // The sizes offered, in pixels at scale 1; each also at scale 2 (`NxN@2`, twice the pixels).
  static constexpr int kSizes[] = {16, 22, 24, 32, 36, 48, 64, 72, 96, 128};

  static std::expected<IconFolder, std::string> create();
  IconFolder(IconFolder&&) noexcept;
  IconFolder& operator=(IconFolder&&) = delete;
  ~IconFolder();

  // Writes the image at every size under a new name and answers the name.
  std::expected<std::string, std::string> write(const DotImage& image);
  // Removes every file but those of the icon `current`.
  void remove_all_but(const std::string& current);

  // The theme folder to name as the icon theme path.
  const std::filesystem::path& folder() const { return folder_; }
  // The file of the icon `name` at `size` pixels (scale 1).
  std::filesystem::path file(const std::string& name, int size) const;

 private:
  explicit IconFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
  std::uint64_t counter_ = 0;
};

// The dot of `image` drawn at `pixels` × `pixels`: the same colour, the same disc in proportion
// with a one-pixel soft edge; at the image's own size, the image itself.
std::vector<unsigned char> dot_at_size(const DotImage& image, int pixels);

}  // namespace corvanta::gtk
