/*
 * Checks the dot's pixels and the menu's contents as plain data, without a real status item. The
 * icon tests read the RGBA buffer of dot_icon: alpha gives the shape, the other three bytes the
 * colour. The menu test creates the tray on a fake desktop, changes it through update_tray and
 * reads the labels and enabled flags back after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_desktop.hpp"
#include "tray/tray.hpp"

namespace corvanta {
namespace {

// Pixels lie row by row, four bytes each with alpha last. For (17, 17) in a 36-pixel row the pixel
// starts at (17 * 36 + 17) * 4 = 2516, and its alpha is byte 2519.
int alpha_at(const DotImage& image, int x, int y) {
  return image.rgba[(static_cast<std::size_t>(y) * DotImage::kSize + x) * 4 + 3];
}

TEST(DotIcon, CheckValuesOfTheDisc) {
  const DotImage image = dot_icon("p2p");
  // 36 * 36 pixels of 4 bytes are 5184.
  ASSERT_EQ(image.rgba.size(), 5184u);
  struct Pixel {
    int x, y, alpha;
  };
  // The points come partly in mirrored pairs: column 3 and column 32 both give 252, since x
  // mirrors to 35 - x. Columns 2 and 33 are the first clear ones outside the disc.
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
  // A disc 30 pixels across covers about 707 pixels, which lies between the 648 opaque ones and
  // the 740 that are at least partly covered.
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
      // Clear pixels must carry the colour too, so alpha is not looked at. One flag for the whole
      // image gives one failure per state instead of up to 1296.
      all_match = all_match && Rgb{image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]} == c.colour;
    }
    EXPECT_TRUE(all_match) << "state \"" << c.state << "\"";
  }
  // Only the colour differs between states, never the shape.
  const DotImage a = dot_icon("error"), b = dot_icon("offline");
  for (std::size_t i = 3; i < a.rgba.size(); i += 4) ASSERT_EQ(a.rgba[i], b.rgba[i]) << i;
}

// The menu as a user sees it: groups between separators, each entry's current label, marked
// when it cannot be clicked.
std::vector<std::vector<std::string>> shown_menu(const testing::FakeStatusItem& item) {
  // Starting with one empty group gives the entries before the first separator a place to go.
  std::vector<std::vector<std::string>> groups(1);
  for (const MenuEntry& entry : item.menu) {
    if (entry.is_separator()) {
      groups.emplace_back();
      continue;
    }
    // at() throws for an id without a label or enabled flag, so an entry that was never set up
    // fails the test.
    groups.back().push_back(item.labels.at(entry.id) + (item.enabled.at(entry.id) ? "" : " ✗"));
  }
  return groups;
}

TEST(TrayMenu, TheStatusLineThenTheNetworkThenTheWindowFollowingTheState) {
  using Menu = std::vector<std::vector<std::string>>;
  testing::FakeDesktop desktop;
  std::vector<std::string> chosen;
  auto items = create_tray(desktop, [&chosen](const std::string& id) { chosen.push_back(id); });
  ASSERT_TRUE(items) << items.error();
  // A reference to the live fake, so each shown_menu call below sees the latest update.
  const testing::FakeStatusItem& item = *desktop.status_item;
  EXPECT_EQ(shown_menu(item),
            (Menu{{"状态：未连接 ✗"}, {"连接", "断开 ✗"}, {"打开主面板", "退出"}}));
  EXPECT_EQ(item.icon->rgba, dot_icon("offline").rgba);

  ASSERT_TRUE(update_tray(**items, "p2p", "P2P 直连", true, true));
  EXPECT_EQ(shown_menu(item),
            (Menu{{"状态：P2P 直连 ✗"}, {"连接 ✗", "断开"}, {"打开主面板", "退出"}}));
  ASSERT_TRUE(update_tray(**items, "error", "后台服务未运行", false, false));
  EXPECT_EQ(shown_menu(item),
            (Menu{{"状态：后台服务未运行 ✗"}, {"连接 ✗", "断开 ✗"}, {"打开主面板", "退出"}}));

  // A click reports the entry clicked, each entry its own.
  std::vector<std::string> ids;
  for (const MenuEntry& entry : item.menu) {
    if (!entry.is_separator()) ids.push_back(entry.id);
  }
  for (const std::string& id : ids) desktop.menu_handler(id);
  EXPECT_EQ(chosen, ids);
  // Sorting must wait until chosen has been compared in menu order. It is needed here because
  // adjacent_find only notices equal ids that are neighbours.
  std::ranges::sort(ids);
  EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end());
}

}  // namespace
}  // namespace corvanta
