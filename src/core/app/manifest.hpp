#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta {

// What is fixed when the application is built: identity, the one window, the page and the
// policy that confines it.
struct AppIdentity {
  std::string_view name;
  std::string_view version;
  std::string_view identifier;  // also names the login agent
  std::string_view description;
};
const AppIdentity& app_identity();

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;  // path inside the embedded assets
  int width;
  int height;
  int min_width;
  int min_height;
  bool visible_at_creation;
  bool resizable;
};
const WindowConfig& main_window_config();

// The content security policy of the page. connect-src reaches the page itself, the daemon and
// the account service: for a loopback account URL exactly its origin over http and ws,
// otherwise https and wss on every subdomain of its domain. A URL that cannot be used answers
// the reason.
std::expected<std::string, std::string> content_security_policy(std::string_view account_url);

// One page file as the build stores it: zlib-compressed bytes and the unpacked size.
struct EmbeddedFile {
  const char* path;  // "/index.html", "/assets/...", "/brand/..."
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

struct Asset {
  std::string bytes;
  std::string content_type;
};

// The content type served for a path, chosen by its extension.
std::string_view content_type_for(std::string_view path);

// Looks up a page file by its path and unpacks it. Absent paths answer nothing; a file whose
// stored bytes do not unpack to their recorded size answers the reason.
std::expected<std::optional<Asset>, std::string> find_asset(std::span<const EmbeddedFile> files,
                                                            std::string_view path);

}  // namespace corvanta
