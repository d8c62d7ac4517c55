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

fs::path IconFolder::file(const std::string& name, int size) const {
  std::string dimensions = std::to_string(size) + "x" + std::to_string(size);
  return folder_ / "hicolor" / dimensions / "apps" / (name + ".png");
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

}  // namespace

std::expected<std::string, std::string> IconFolder::write(const DotImage& image) {
  constexpr int kSize = DotImage::kSize;
  if (image.rgba.size() != static_cast<std::size_t>(kSize * kSize * 4)) {
    return std::unexpected("状态图标尺寸不对：" + std::to_string(image.rgba.size()) + " 字节");
  }
  std::string name = "corvanta-dot-" + std::to_string(++counter_);
  for (int size : kSizes) {
    fs::path single = file(name, size);
    if (auto saved = save_png(dot_at_size(image, size), size, single); !saved)
      return std::unexpected(saved.error());
    // The same size for screens at scale 2: twice the pixels, in the theme's NxN@2 folder.
    fs::path twice = single.parent_path().parent_path();
    twice += "@2";
    if (auto saved =
            save_png(dot_at_size(image, size * 2), size * 2, twice / "apps" / single.filename());
        !saved)
      return std::unexpected(saved.error());
  }
  return name;
}

void IconFolder::remove_all_but(const std::string& current) {
  std::error_code error;
  std::vector<fs::path> old;
  for (auto it = fs::recursive_directory_iterator(folder_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && it->path().stem() != current) old.push_back(it->path());
  }
  for (const auto& path : old) fs::remove(path, error);
}

}  // namespace corvanta::gtk
