#include <gtest/gtest.h>

#include "tray/tray.hpp"

namespace corvanta {
namespace {

int alpha_at(const DotImage& image, int x, int y) {
  return image.rgba[(static_cast<std::size_t>(y) * DotImage::kSize + x) * 4 + 3];
}

TEST(DotIcon, CheckValuesOfTheDisc) {
  const DotImage image = dot_icon("p2p");
  ASSERT_EQ(image.rgba.size(), 5184u);
  struct Pixel {
    int x, y, alpha;
  };
  for (const Pixel p : {Pixel{17, 17, 255}, Pixel{3, 17, 252}, Pixel{2, 17, 0}, Pixel{7, 7, 165},
                        Pixel{10, 4, 14}, Pixel{0, 0, 0}, Pixel{35, 35, 0}, Pixel{32, 17, 252},
                        Pixel{17, 32, 252}, Pixel{33, 17, 0}}) {
    EXPECT_EQ(alpha_at(image, p.x, p.y), p.alpha) << "pixel (" << p.x << ", " << p.y << ")";
  }
  int opaque = 0, partial = 0;
  for (int y = 0; y < DotImage::kSize; ++y) {
    for (int x = 0; x < DotImage::kSize; ++x) {
      const int a = alpha_at(image, x, y);
      if (a == 255) ++opaque;
      if (a > 0 && a < 255) ++partial;
      // The margin of three pixels on every side stays clear.
      if (x < 3 || y < 3 || x > 32 || y > 32) {
        EXPECT_EQ(a, 0) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(opaque, 648);
  EXPECT_EQ(partial, 92);
}

TEST(DotIcon, EveryPixelCarriesTheStateColourUnknownStatesGray) {
  struct Case {
    const char* state;
    Rgb colour;
  };
  const Rgb gray{0x66, 0x66, 0x66};
  for (const Case c : {Case{"p2p", {0x0A, 0x8A, 0x5F}}, Case{"relay", {0x7B, 0xC9, 0x6F}},
                       Case{"connecting", {0xB2, 0x6A, 0x00}}, Case{"error", {0xFF, 0x6B, 0x4A}},
                       Case{"offline", gray}, Case{"", gray}, Case{"P2P", gray},
                       Case{"relay ", gray}, Case{"unknown", gray}}) {
    const DotImage image = dot_icon(c.state);
    ASSERT_EQ(image.rgba.size(), 5184u);
    bool all_match = true;
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
      all_match = all_match && Rgb{image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]} == c.colour;
    }
    EXPECT_TRUE(all_match) << "state \"" << c.state << "\"";
  }
  // Only the colour differs between states, never the shape.
  const DotImage a = dot_icon("error"), b = dot_icon("offline");
  for (std::size_t i = 3; i < a.rgba.size(); i += 4) ASSERT_EQ(a.rgba[i], b.rgba[i]) << i;
}

TEST(TrayMenu, SevenEntriesInOrderWithCreationFlags) {
  struct Expected {
    const char* id;
    const char* label;
    bool enabled;
  };
  const std::vector<Expected> expected = {
      {"status", "状态：未连接", false},
      {"", "", true},
      {"connect", "连接", true},
      {"disconnect", "断开", false},
      {"", "", true},
      {"open", "打开主面板", true},
      {"quit", "退出", true},
  };
  const auto menu = tray_menu();
  ASSERT_EQ(menu.size(), expected.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].id, expected[i].id) << "entry " << i;
    EXPECT_EQ(menu[i].is_separator(), std::string(expected[i].id).empty()) << "entry " << i;
    if (menu[i].is_separator()) continue;
    EXPECT_EQ(menu[i].label, expected[i].label) << "entry " << i;
    EXPECT_EQ(menu[i].enabled, expected[i].enabled) << "entry " << i;
  }
}

}  // namespace
}  // namespace corvanta
