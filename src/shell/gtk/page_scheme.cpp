/*
 * Answers WebKit's requests for the page scheme from files embedded in the program. The files and
 * the policy are kept in one PageFiles that WebKit hands back on each request; look_up() chooses
 * status, body and type, and on_request() turns them into a response. The files are held as a
 * span, not a copy, so they must outlive the registration.
 */
#include "page_scheme.hpp"

#include <libsoup/soup.h>

#include "bridge/page_channel.hpp"

namespace corvanta::gtk {

namespace {

struct PageFiles {
  std::span<const EmbeddedFile> files;
  std::string policy;
};

struct Response {
  int status = 200;
  std::string body;
  std::string type = "text/plain; charset=utf-8";
};

// The origin is checked before the path. An empty path or a lone slash means the configured start
// page. find_asset() has two ways to come back without a file: an error gives 500 with its text,
// an empty result gives 404.
Response look_up(const PageFiles& page, const char* uri, std::string path) {
  if (uri == nullptr || !is_page_uri(uri)) return {404, "not found"};
  if (path.empty() || path == "/") path = std::string(main_window_config().page);
  auto asset = find_asset(page.files, path);
  if (!asset) return {500, asset.error()};
  if (!*asset) return {404, "not found"};
  return {200, std::move((*asset)->bytes), (*asset)->content_type};
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& page = *static_cast<const PageFiles*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  Response answer =
      look_up(page, webkit_uri_scheme_request_get_uri(request), path != nullptr ? path : "");

  // g_bytes_new copies the body, so the stream stays valid after answer is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", page.policy.c_str());
  soup_message_headers_append(headers, "Content-Type", answer.type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, so they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::span<const EmbeddedFile> files,
                          std::string content_security_policy) {
  auto* page = new PageFiles{files, std::move(content_security_policy)};
  webkit_web_context_register_uri_scheme(
      context, std::string(kPageScheme).c_str(), on_request, page,
      [](gpointer data) { delete static_cast<PageFiles*>(data); });
}

}  // namespace corvanta::gtk
