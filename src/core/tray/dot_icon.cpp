#include <algorithm>
#include <cmath>

#include "tray/tray_model.hpp"

namespace corvanta {

Rgb dot_color(std::string_view state) {
  if (state == "p2p") return {0x0A, 0x8A, 0x5F};
  if (state == "relay") return {0x7B, 0xC9, 0x6F};
  if (state == "connecting") return {0xB2, 0x6A, 0x00};
  if (state == "error") return {0xFF, 0x6B, 0x4A};
  return {0x66, 0x66, 0x66};
}

DotImage dot_icon(std::string_view state) {
  constexpr int n = DotImage::kSize;
  // Single precision on purpose: the edge pixels' alpha values are defined by float rounding.
  constexpr float kCentre = 17.5f;
  constexpr float kRadius = 15.5f;
  const Rgb colour = dot_color(state);
  DotImage image;
  image.rgba.resize(static_cast<std::size_t>(n) * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const float dx = static_cast<float>(x) - kCentre;
      const float dy = static_cast<float>(y) - kCentre;
      const float d = std::sqrt(dx * dx + dy * dy);
      const float c = std::clamp(kRadius - d, 0.0f, 1.0f);
      unsigned char* pixel = &image.rgba[(static_cast<std::size_t>(y) * n + x) * 4];
      pixel[0] = colour.r;
      pixel[1] = colour.g;
      pixel[2] = colour.b;
      pixel[3] = static_cast<unsigned char>(std::min(c * 255.0f, 255.0f));
    }
  }
  return image;
}

}  // namespace corvanta
