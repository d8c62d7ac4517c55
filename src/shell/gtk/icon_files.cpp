/*
 * Keeps status icon images as numbered PNG files in a folder owned by one IconFolder object. A
 * caller writes the new image first, switches to its path and only then removes the rest. The
 * folder path doubles as the mark of ownership: an object whose path is empty deletes nothing when
 * it is destroyed.
 */
#include "icon_files.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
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
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("无法创建状态图标目录 " + pattern + "：" + std::strerror(errno));
  }
  return IconFolder(fs::path(pattern));
}

IconFolder::IconFolder(IconFolder&& other) noexcept
    : folder_(std::move(other.folder_)), counter_(other.counter_) {
  // A moved-from path may still hold text; clearing it keeps the source's destructor from deleting
  // the folder this object now owns.
  other.folder_.clear();
}

IconFolder::~IconFolder() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::expected<fs::path, std::string> IconFolder::write(const DotImage& image) {
  constexpr int kSize = DotImage::kSize;
  // gdk-pixbuf gets a bare pointer and would read past the end of a shorter buffer.
  if (image.rgba.size() != static_cast<std::size_t>(kSize * kSize * 4)) {
    return std::unexpected("状态图标尺寸不对：" + std::to_string(image.rgba.size()) + " 字节");
  }
  fs::path path = folder_ / ("dot-" + std::to_string(++counter_) + ".png");
  // The pixbuf borrows the pixels without copying them, so it is released before image can go
  // away.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               kSize, kSize, kSize * 4, nullptr, nullptr);
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = "无法写入状态图标：" + std::string(error ? error->message : "未知错误");
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return path;
}

void IconFolder::remove_all_but(const fs::path& current) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    if (entry.path() != current) fs::remove(entry.path(), error);
  }
}

}  // namespace corvanta::gtk
