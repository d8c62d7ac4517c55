/*
 * Holds the application's fixed identity and window data, builds the page's content security
 * policy and unpacks embedded page files. For the policy, parse_origin checks and splits the
 * account URL, is_loopback chooses between an exact origin and a wildcard, and parent_domain
 * supplies the wildcard's domain. The host is pasted into the policy as plain text, so the
 * character check in parse_origin must come before any use of it. Page files take a separate path:
 * find_asset matches the name, inflates the bytes and asks content_type_for for the type.
 */
#include "app/manifest.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "product.hpp"

namespace corvanta {

namespace {

// The daemon's fixed loopback address (the program always uses the fixed port).
constexpr std::string_view kDaemonOrigin = product::kDaemonBaseUrl;

// The parts of an address that parse_origin has accepted; the scheme is lower case and has no
// "://".
struct ParsedUrl {
  std::string scheme;
  std::string host;  // lower case; IPv6 keeps its brackets
  std::string port;  // empty when not given
};

std::expected<ParsedUrl, std::string> parse_origin(std::string_view url) {
  auto bad = [&](const std::string& why) {
    return std::unexpected("账号服务地址无效（" + std::string(url) + "）：" + why);
  };
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return bad("缺少协议");
  ParsedUrl parsed;
  parsed.scheme = std::string(url.substr(0, colon));
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::ranges::transform(parsed.scheme, parsed.scheme.begin(),
                         [](unsigned char c) { return std::tolower(c); });
  if (parsed.scheme != "http" && parsed.scheme != "https") return bad("只支持 http 和 https");
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The npos test must come first, since substr(npos) would throw. A lone "/" is accepted, while
  // "/x", "?a" or "#b" is refused.
  if (std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
      !tail.empty() && tail != "/") {
    return bad("只能是协议、主机和端口");
  }
  // The host and port checks below would refuse an "@" too; testing here gives the exact reason.
  if (authority.find('@') != std::string_view::npos) return bad("不能包含用户信息");
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled before the search for a colon, because an IPv6 host contains colons
  // itself: "[::1]:8080" splits into "[::1]" and "8080".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("IPv6 地址缺少 ]");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return bad("主机后有多余字符");
      port = after.substr(1);
    }
  } else if (auto p = authority.rfind(':'); p != std::string_view::npos) {
    host = authority.substr(0, p);
    port = authority.substr(p + 1);
  }
  if (host.empty()) return bad("缺少主机");
  bool ipv6 = host.starts_with('[');
  // Only these characters may reach the policy text, where a space would start a new source and
  // ";" a new directive.
  for (char c : host) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
              (ipv6 && (c == ':' || c == '[' || c == ']'));
    if (!ok) return bad("主机含有不允许的字符");
  }
  // "host:" counts as having no port. The length and digit tests run before std::stoi, so it sees
  // at most 99999 and cannot throw; 65535 passes and 65536 is refused.
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c) != 0; }) ||
        std::stoi(std::string(port)) > 65535) {
      return bad("端口无效");
    }
  }
  parsed.host = std::string(host);
  std::ranges::transform(parsed.host, parsed.host.begin(),
                         [](unsigned char c) { return std::tolower(c); });
  parsed.port = std::string(port);
  return parsed;
}

// Compares text only, so it relies on the lower case and kept brackets that parse_origin delivers.
bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// The domain whose subdomains the account service lives on: a project host such as
// "ref.backend.example" belongs to "backend.example".
std::string parent_domain(const std::string& host) {
  // Only the first label is dropped, and only when two dots or more are present: "a.b.c.example"
  // gives "b.c.example", while "backend.example" stays whole.
  auto dots = std::ranges::count(host, '.');
  if (dots < 2) return host;
  return host.substr(host.find('.') + 1);
}

}  // namespace

const AppIdentity& app_identity() {
  static const AppIdentity identity{product::kName, product::kVersion, CORVANTA_APP_ID,
                                    "Corvanta 菜单栏 App（手机远程操作本机上的 Claude Code）"};
  return identity;
}

// The values are positional and follow the field order of WindowConfig: 480 by 760, at least 420
// by 620, not visible at creation, resizable. The window starts hidden because run_setup decides
// whether and how it first appears.
const WindowConfig& main_window_config() {
  static const WindowConfig window{"main", "Corvanta", "/index.html", 480, 760,
                                   420,    620,        false,         true};
  return window;
}

std::expected<std::string, std::string> content_security_policy(std::string_view account_url) {
  auto url = parse_origin(account_url);
  if (!url) return std::unexpected(url.error());
  std::string account_sources;
  if (is_loopback(url->host)) {
    std::string authority = url->host + (url->port.empty() ? "" : ":" + url->port);
    std::string secure = url->scheme == "https" ? "s" : "";
    account_sources = "http" + secure + "://" + authority + " ws" + secure + "://" + authority;
  } else {
    // Plain http is accepted for loopback hosts alone, so the wildcard sources below are https and
    // wss.
    if (url->scheme != "https") {
      return std::unexpected("账号服务地址无效（" + std::string(account_url) +
                             "）：非本机地址必须使用 https");
    }
    std::string domain = parent_domain(url->host);
    account_sources = "https://*." + domain + " wss://*." + domain;
  }
  // The account sources complete connect-src, so the spaces around them and the ";" after them are
  // part of the syntax.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; connect-src 'self' " +
         std::string(kDaemonOrigin) + " " + account_sources +
         "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

std::string_view content_type_for(std::string_view path) {
  // The match is case-sensitive, so "PNG" gets the general binary type, as does a path without a
  // dot.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

std::expected<std::optional<Asset>, std::string> find_asset(std::span<const EmbeddedFile> files,
                                                            std::string_view path) {
  auto file = std::ranges::find_if(files, [&](const EmbeddedFile& f) { return f.path == path; });
  if (file == files.end()) return std::optional<Asset>{};
  // uLongf can be narrower than size_t on some platforms; without this test the cast below could
  // cut the size short.
  if (file->original_size > std::numeric_limits<uLongf>::max()) {
    return std::unexpected("页面文件过大：" + std::string(path));
  }
  Asset asset;
  asset.content_type = std::string(content_type_for(path));
  asset.bytes.resize(file->original_size);
  // Goes in as the room in the buffer and comes back as the number of bytes written. Data that is
  // too long fails in the status, but data that is too short still answers Z_OK, so the length is
  // compared as well.
  uLongf written = static_cast<uLongf>(file->original_size);
  int status = uncompress(reinterpret_cast<Bytef*>(asset.bytes.data()), &written, file->data,
                          static_cast<uLong>(file->size));
  if (status != Z_OK || written != file->original_size) {
    return std::unexpected("页面文件已损坏：" + std::string(path) + "（zlib " +
                           std::to_string(status) + "）");
  }
  return std::optional<Asset>(std::move(asset));
}

}  // namespace corvanta
