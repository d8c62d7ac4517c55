/*
 * Checks the application's fixed identity, the content security policy derived from a service URL,
 * and the lookup of compressed embedded files. The policy tests pass a URL in and compare either
 * the resulting text or the refusal, which comes back as an error value and not as an exception.
 * The asset tests build their own table: pack compresses a text with zlib, the test points
 * EmbeddedFile entries at those bytes, and find_asset has to return the original text.
 */
#include "app/manifest.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "product.hpp"

namespace corvanta {
namespace {

// The version is compared with the product constant, so raising it needs no change here. Names,
// page and sizes are literals and have to change together with the table.
TEST(Manifest, IdentityAndWindowTable) {
  const AppIdentity& id = app_identity();
  EXPECT_EQ(id.name, "Corvanta");
  EXPECT_EQ(id.version, product::kVersion);
  EXPECT_EQ(id.description, "Corvanta 菜单栏 App（手机远程操作本机上的 Claude Code）");
  EXPECT_FALSE(id.identifier.empty());

  const WindowConfig& w = main_window_config();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Corvanta");
  EXPECT_EQ(w.page, "/index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(480, 760));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(420, 620));
  EXPECT_FALSE(w.visible_at_creation);
  EXPECT_TRUE(w.resizable);
}

TEST(ContentSecurityPolicy, WholePolicyForTheDevelopmentService) {
  auto policy = content_security_policy("http://127.0.0.1:8000");
  ASSERT_TRUE(policy.has_value()) << policy.error();
  // The whole text is compared, so adding, dropping or reordering a directive fails here. The
  // daemon's address sits between 'self' and the two sources derived from the URL.
  EXPECT_EQ(*policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src 'self' " +
                std::string(product::kDaemonBaseUrl) +
                " http://127.0.0.1:8000 ws://127.0.0.1:8000; object-src 'none'; base-uri 'none'; "
                "frame-ancestors 'none'");
}

// A remote host gives a wildcard source: abcdefgh.backend.example loses its first label and
// becomes *.backend.example, while backend.example is kept whole behind the wildcard. Upper case
// is lowered and a final slash dropped. The WebSocket source follows the scheme, ws for http and
// wss for https.
TEST(ContentSecurityPolicy, AccountSourcesFollowTheServiceUrl) {
  struct Case {
    const char* url;
    const char* sources;
  } cases[] = {
      // A hosted project lives on a subdomain; every subdomain of its domain is reachable.
      {"https://abcdefgh.backend.example", "https://*.backend.example wss://*.backend.example"},
      {"https://abcdefgh.backend.example/", "https://*.backend.example wss://*.backend.example"},
      {"https://ABC.Backend.Example", "https://*.backend.example wss://*.backend.example"},
      {"https://backend.example", "https://*.backend.example wss://*.backend.example"},
      // Loopback: exactly that origin, no other port of the machine.
      {"http://localhost:8000", "http://localhost:8000 ws://localhost:8000"},
      {"http://[::1]:8000", "http://[::1]:8000 ws://[::1]:8000"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443 wss://127.0.0.1:8443"},
  };
  for (const auto& c : cases) {
    auto policy = content_security_policy(c.url);
    ASSERT_TRUE(policy.has_value()) << c.url << ": " << policy.error();
    // The search text starts at the directive's name and ends with its semicolon, so one extra or
    // missing source makes the match fail.
    EXPECT_NE(policy->find("connect-src 'self' " + std::string(product::kDaemonBaseUrl) + " " +
                           std::string(c.sources) + ";"),
              std::string::npos)
        << c.url << " -> " << *policy;
  }
}

TEST(ContentSecurityPolicy, RefusesUrlsItCannotConfine) {
  const char* bad[] = {
      "",
      "127.0.0.1:8000",                     // no scheme
      "ftp://files.backend.example",        // not a web scheme
      "http://abc.backend.example",         // a remote service without TLS
      "https://abc.backend.example/rest",   // more than an origin
      "https://user@abc.backend.example",   // user information
      "https://abc.backend.example:99999",  // port out of range
      "https://abc backend.example",        // space in the host
      "https://a.example; script-src *",    // would inject a directive
  };
  for (const char* url : bad) {
    auto policy = content_security_policy(url);
    ASSERT_FALSE(policy.has_value()) << "accepted " << url << ": " << *policy;
    EXPECT_NE(policy.error().find("账号服务地址无效"), std::string::npos) << url;
  }
}

// Packs files the way the build does, so lookup sees the same bytes.
struct Packed {
  std::string path;
  std::string original;
  // The zlib stream of original, cut to its real length.
  std::vector<unsigned char> data;
};

Packed pack(std::string path, std::string text) {
  Packed p{std::move(path), std::move(text), {}};
  // compressBound gives the worst-case length, so the buffer is large enough before anything is
  // compressed. An empty text also yields a short, non-empty stream.
  uLongf size = compressBound(static_cast<uLong>(p.original.size()));
  p.data.resize(size);
  compress2(p.data.data(), &size, reinterpret_cast<const Bytef*>(p.original.data()),
            static_cast<uLong>(p.original.size()), 9);
  // compress2 has replaced size with the number of bytes written. Without this second resize the
  // entry would carry unused bytes after the stream.
  p.data.resize(size);
  return p;
}

TEST(Assets, LookupUnpacksByPathWithItsContentType) {
  // The cases further down are matched to these entries by index, so both lists must keep the same
  // order.
  std::vector<Packed> packed = {
      pack("/index.html", "<!doctype html><title>Corvanta</title>"),
      pack("/assets/index-abc.js", std::string(20000, 'x') + "console.log('尾巴');"),
      pack("/assets/index-abc.css", "body{color:#666}"),
      pack("/brand/motif-white.svg", "<svg/>"),
      pack("/assets/empty.js", ""),
  };
  // The entries are built from pointers into packed, which must stay alive and unchanged while
  // files is in use.
  std::vector<EmbeddedFile> files;
  for (const auto& p : packed) {
    files.push_back({p.path.c_str(), p.data.data(), p.data.size(), p.original.size()});
  }
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/index-abc.css", "text/css; charset=utf-8"},
      {"/brand/motif-white.svg", "image/svg+xml"},
      {"/assets/empty.js", "text/javascript; charset=utf-8"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The result has two layers: the outer one fails when an entry cannot be unpacked, the inner
    // one is empty when no entry has the path. Both are tested before the asset is read.
    auto asset = find_asset(files, cases[i].path);
    ASSERT_TRUE(asset.has_value()) << asset.error();
    ASSERT_TRUE(asset->has_value()) << cases[i].path;
    EXPECT_EQ((*asset)->bytes, packed[i].original);
    EXPECT_EQ((*asset)->content_type, cases[i].type);
  }
  // Paths match exactly: there is no default page for "/", no completion of a shortened name, no
  // added leading slash and no resolving of "..".
  for (const char* missing : {"/", "/index.htm", "index.html", "/assets/../index.html"}) {
    auto asset = find_asset(files, missing);
    ASSERT_TRUE(asset.has_value());
    EXPECT_FALSE(asset->has_value()) << missing;
  }
}

TEST(Assets, DamagedDataIsAnErrorNotAPage) {
  Packed p = pack("/index.html", "<!doctype html>");
  std::vector<unsigned char> damaged = p.data;
  // Flipping all bits guarantees a changed byte. It lies between the stream's header and its
  // closing checksum, so either decoding or the checksum has to notice.
  damaged[damaged.size() / 2] ^= 0xff;
  EmbeddedFile corrupt[] = {{"/index.html", damaged.data(), damaged.size(), p.original.size()}};
  auto asset = find_asset(corrupt, "/index.html");
  ASSERT_FALSE(asset.has_value());
  EXPECT_NE(asset.error().find("/index.html"), std::string::npos);

  // Here the stream is intact but the entry claims 3 bytes, while the text has 15. The recorded
  // size is therefore a check and not just a hint.
  EmbeddedFile wrong_size[] = {{"/index.html", p.data.data(), p.data.size(), 3}};
  EXPECT_FALSE(find_asset(wrong_size, "/index.html").has_value());
}

}  // namespace
}  // namespace corvanta
