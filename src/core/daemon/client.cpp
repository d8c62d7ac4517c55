#include "daemon/client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace corvanta::daemon {

namespace {

// An answer body beyond this is not a daemon answer; stop reading instead of filling memory.
constexpr std::size_t kMaxBody = 64u << 20;

std::string connect_failure(const std::string& description) {
  return "无法连接 daemon（" + std::string(product::kDaemonAddress) + "）：" + description +
         "。请确认 corvanta-daemon 已启动";
}

struct Received {
  std::string body;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  size_t n = size * count;
  if (received.body.size() + n > kMaxBody) {
    received.too_large = true;
    return 0;  // aborts the transfer
  }
  received.body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// curl_slist_append copies the text; the token's copy lives only as long as the call.
bool append(std::unique_ptr<curl_slist, HeaderListDeleter>& list, const std::string& header) {
  curl_slist* grown = curl_slist_append(list.get(), header.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// The explanation of a failure answer: the first string among "message", "hint", "error".
std::string explanation(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return "";
  const Json& value = *parsed;
  for (const char* member : {"message", "hint", "error"}) {
    auto it = value.find(member);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

CommandResult request(const Endpoint& endpoint, const std::string& method, const std::string& path,
                      const std::optional<Json>& body, std::chrono::milliseconds time_limit) {
  auto token = discover_token(endpoint);
  if (!token) return fail(kNoTokenText);

  // Global set-up is not thread-safe; every later call only reads what it prepared.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail(connect_failure("curl_easy_init failed"));
  CURL* curl = handle.get();

  std::string url = endpoint.base_url + path;
  std::string payload;
  if (body) payload = body->dump(-1, ' ', false, Json::error_handler_t::replace);

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  bool headers_ok =
      append(headers, "Authorization: Bearer " + *token) && append(headers, "Expect:");
  // Without a body curl would still name a form type for a POST; an empty value removes it.
  headers_ok =
      headers_ok && append(headers, body ? "Content-Type: application/json" : "Content-Type:");
  if (!headers_ok) return fail(connect_failure("out of memory"));

  Received received;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // The daemon is on the loopback address: a proxy from the environment must not see the token.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  if (method == "GET" && !body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  std::string description = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);

  // No status line: the request could not be carried out.
  if (code != CURLE_OK && status == 0) return fail(connect_failure(description));

  if (code != CURLE_OK) {
    // A body that could not be read whole counts as null.
    if (status >= 400) return fail("daemon HTTP " + std::to_string(status) + "：");
    if (received.too_large) description = "响应超过 64 MiB";
    return fail("daemon 响应不是合法 JSON：" + description);
  }
  return read_answer(status, received.body);
}

CommandResult read_answer(long status, std::string_view body) {
  if (status >= 400)
    return fail("daemon HTTP " + std::to_string(status) + "：" + explanation(body));
  auto answer = parse_json(body);
  if (!answer) return fail("daemon 响应不是合法 JSON：" + answer.error().text);
  return std::move(*answer);
}

}  // namespace corvanta::daemon
