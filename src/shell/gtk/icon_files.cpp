#include "icon_files.hpp"

#include <fcntl.h>
#include <glib.h>
#include <png.h>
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

namespace {

// Images on their way out, renamed so that nothing finds them any more.
constexpr std::string_view kGonePrefix = ".gone-";

}  // namespace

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

// Writes a file into a folder of the icon folder made just now. No fsync: the folder is private
// and lives only as long as the session, and a panel reads the file only after it is told the
// name, once the write is complete.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes,
                                                mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int error = 0;
  while (!bytes.empty() && error == 0) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      error = EIO;
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  return {};
}

void append_png_bytes(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// A state change writes twenty images on the main thread before the panel sees it. Unfiltered
// rows at the fastest compression take a fifth of the time of the default adaptive filters (1.6
// against 7.3 ms for all of them) and come out about as large (24 against 23 KB): the images
// are one colour with a soft edge.
bool encode_png(const std::vector<unsigned char>& rgba, int pixels, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, append_png_bytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(pixels), static_cast<png_uint_32>(pixels), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int y = 0; y < pixels; ++y) {
    png_write_row(png, &rgba[static_cast<std::size_t>(y) * pixels * 4]);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::expected<void, std::string> save_png(const std::vector<unsigned char>& rgba, int pixels,
                                          const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("无法创建状态图标目录：" + ec.message());
  std::string bytes;
  if (!encode_png(rgba, pixels, &bytes))
    return std::unexpected(std::string("无法写入状态图标：PNG 编码失败"));
  // The images keep the mode they always had (the umask's); the folder above is private.
  if (auto written = write_new_file(path, bytes, 0666); !written)
    return std::unexpected("无法写入状态图标：" + written.error());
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
  if (auto written = write_new_file(path, text, 0600); !written)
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
    bool going = entry.path().filename().string().starts_with(kGonePrefix);
    if (entry.path() != current.theme_path && !going) old.push_back(entry.path());
  }
  for (const auto& path : old) {
    // Renamed at once, so the old image is gone for anyone who looks; its forty files and
    // folders (4 ms on a disk) are deleted once the main loop is idle, after the page's answer.
    fs::path gone = folder_ / (std::string(kGonePrefix) + path.filename().string());
    fs::rename(path, gone, error);
    if (error) {
      fs::remove_all(path, error);
      continue;
    }
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          std::error_code ignored;
          fs::remove_all(*static_cast<fs::path*>(data), ignored);
          return G_SOURCE_REMOVE;
        },
        new fs::path(std::move(gone)), [](gpointer data) { delete static_cast<fs::path*>(data); });
  }
}

}  // namespace corvanta::gtk
