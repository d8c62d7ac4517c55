#include "icon_files.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/files.hpp"

namespace corvanta::gtk {

namespace fs = std::filesystem;

std::expected<IconFolder, std::string> IconFolder::create() {
  // The user's runtime folder is private and cleared at logout; the temporary folder is the
  // fallback.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path base;
  if (runtime != nullptr && *runtime != '\0' && access(runtime, W_OK) == 0) {
    base = runtime;
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec)
      return std::unexpected("无法创建状态图标目录：没有可用的临时目录（" + ec.message() + "）");
  }
  // mkdtemp creates the folder readable by its owner only.
  std::string pattern = (base / "corvanta-tray-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("无法创建状态图标目录 " + pattern + "：" + std::strerror(errno));
  }
  return IconFolder(fs::path(pattern));
}

IconFolder::IconFolder(IconFolder&& other) noexcept
    : folder_(std::move(other.folder_)), counter_(other.counter_) {
  other.folder_.clear();
}

IconFolder::~IconFolder() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::vector<unsigned char> dot_at_size(const DotImage& image, int pixels) {
  constexpr int kSize = DotImage::kSize;
  if (pixels == kSize) return image.rgba;
  std::vector<unsigned char> out(static_cast<std::size_t>(pixels) * pixels * 4);
  // The image carries its colour in every pixel; its disc reaches 15.5 of its 36 pixels from the
  // centre, fully opaque one pixel inside.
  const float scale = static_cast<float>(pixels) / kSize;
  const float radius = 15.5f * scale;
  const float centre = (static_cast<float>(pixels) - 1.0f) / 2.0f;
  for (int y = 0; y < pixels; ++y) {
    for (int x = 0; x < pixels; ++x) {
      float d = std::hypot(static_cast<float>(x) - centre, static_cast<float>(y) - centre);
      float c = std::clamp(radius - d, 0.0f, 1.0f);
      unsigned char* px = &out[(static_cast<std::size_t>(y) * pixels + x) * 4];
      px[0] = image.rgba[0];
      px[1] = image.rgba[1];
      px[2] = image.rgba[2];
      px[3] = static_cast<unsigned char>(c * 255.0f);
    }
  }
  return out;
}

fs::path DotIcon::file(int size, int scale) const {
  std::string dimensions =
      std::to_string(size) + "x" + std::to_string(size) + (scale == 2 ? "@2" : "");
  return theme_path / "hicolor" / dimensions / "apps" / (name + ".png");
}

namespace {

std::expected<void, std::string> save_png(std::vector<unsigned char> rgba, int pixels,
                                          const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("无法创建状态图标目录：" + ec.message());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, pixels,
                                               pixels, pixels * 4, nullptr, nullptr);
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = "无法写入状态图标：" + std::string(error ? error->message : "未知错误");
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

std::expected<void, std::string> write_theme_index(const fs::path& theme) {
  std::string directories;
  std::string sections;
  for (int size : IconFolder::kSizes) {
    for (int scale : {1, 2}) {
      std::string name =
          std::to_string(size) + "x" + std::to_string(size) + (scale == 2 ? "@2" : "") + "/apps";
      directories += (directories.empty() ? "" : ",") + name;
      sections += "\n[" + name + "]\nSize=" + std::to_string(size) +
                  "\nScale=" + std::to_string(scale) + "\nContext=Applications\nType=Fixed\n";
    }
  }
  std::string text =
      "[Icon Theme]\nName=Hicolor\nComment=Corvanta status dot\nDirectories=" + directories + "\n" +
      sections;
  fs::path path = theme / "hicolor" / "index.theme";
  if (auto made = files::create_folders(path.parent_path(), 0700); !made)
    return std::unexpected(made.error());
  if (auto written = files::replace_file(path, text, 0600); !written)
    return std::unexpected("无法写入状态图标主题：" + written.error());
  return {};
}

}  // namespace

std::expected<DotIcon, std::string> IconFolder::write(const DotImage& image) {
  constexpr int kSize = DotImage::kSize;
  if (image.rgba.size() != static_cast<std::size_t>(kSize * kSize * 4)) {
    return std::unexpected("状态图标尺寸不对：" + std::to_string(image.rgba.size()) + " 字节");
  }
  ++counter_;
  DotIcon icon{.theme_path = folder_ / std::to_string(counter_),
               .name = "corvanta-dot-" + std::to_string(counter_)};
  if (auto index = write_theme_index(icon.theme_path); !index)
    return std::unexpected(index.error());
  for (int size : kSizes) {
    for (int scale : {1, 2}) {
      if (auto saved =
              save_png(dot_at_size(image, size * scale), size * scale, icon.file(size, scale));
          !saved)
        return std::unexpected(saved.error());
    }
  }
  return icon;
}

void IconFolder::remove_all_but(const DotIcon& current) {
  std::error_code error;
  std::vector<fs::path> old;
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    if (entry.path() != current.theme_path) old.push_back(entry.path());
  }
  for (const auto& path : old) fs::remove_all(path, error);
}

}  // namespace corvanta::gtk
