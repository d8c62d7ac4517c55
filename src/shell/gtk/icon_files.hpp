#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/desktop.hpp"

namespace corvanta::gtk {

// One image of the status item as an icon theme of its own: panels look `name` up in the theme
// at `theme_path`, at the size and scale they draw.
struct DotIcon {
  std::filesystem::path theme_path;
  std::string name;
  // The file at `size` pixels for screens at `scale` (1 or 2, with twice the pixels).
  std::filesystem::path file(int size, int scale = 1) const;
};

// The status item's icons in a private folder (in the user's runtime folder when there is one):
// the dot at each size panels ask for, drawn at that size, at scale 1 and 2, so that it is sharp
// on every panel and screen. Every image gets a new theme folder and name: panels redraw only for
// a new name, and some keep a theme's file list until its folder changes (waybar, which also
// searches only that folder, so each carries the theme's description). The previous image's
// folder is renamed away once the indicator shows the new one, and deleted when the main loop
// is next idle.
class IconFolder {
 public:
  // The sizes offered, in pixels at scale 1; each also at scale 2 (`NxN@2`, twice the pixels).
  static constexpr int kSizes[] = {16, 22, 24, 32, 36, 48, 64, 72, 96, 128};

  static std::expected<IconFolder, std::string> create();
  IconFolder(IconFolder&&) noexcept;
  IconFolder& operator=(IconFolder&&) = delete;
  ~IconFolder();

  std::expected<DotIcon, std::string> write(const DotImage& image);
  // Removes every image but `current`.
  void remove_all_but(const DotIcon& current);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  explicit IconFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
  std::uint64_t counter_ = 0;
};

// The dot of `image` drawn at `pixels` × `pixels`: the same colour, the same disc in proportion
// with a one-pixel soft edge; at the image's own size, the image itself.
std::vector<unsigned char> dot_at_size(const DotImage& image, int pixels);

}  // namespace corvanta::gtk
