#include <algorithm>
#include <cmath>

#include "product.hpp"
#include "tray/tray.hpp"

namespace corvanta {

namespace {

const product::StatusColor* colour_of(std::string_view state) {
  for (const auto& colour : product::kStatusColors) {
    if (colour.key == state) return &colour;
  }
  return nullptr;
}

}  // namespace

Rgb dot_color(std::string_view state) {
  // Unknown keys are gray, like "offline" (the build makes sure that key exists).
  const product::StatusColor* colour = colour_of(state);
  if (colour == nullptr) colour = colour_of("offline");
  return {colour->r, colour->g, colour->b};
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
