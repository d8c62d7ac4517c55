#include "daemon/client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/utf8.hpp"
#include "daemon/listener.hpp"

namespace corvanta::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// A failure answer's explanation is shown in a toast; a longer one is cut there.
constexpr std::size_t kMaxExplanationChars = 500;

constexpr const char* kNoReasonText = "daemon 未说明原因";

std::string connect_failure(const std::string& description) {
  return "无法连接 daemon（" + std::string(product::kDaemonAddress) + "）：" + description +
         "。请确认 corvanta-daemon 已启动";
}

std::string seconds_text(std::chrono::milliseconds limit) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit);
  if (whole == limit) return std::to_string(whole.count()) + " 秒";
  return std::to_string(limit.count()) + " 毫秒";
}

// What went wrong on the way, in the words of the user, with curl's own description after it.
std::string transport_description(CURLcode code, const std::string& detail,
                                  std::chrono::milliseconds limit) {
  std::string sentence;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      sentence = "连接被拒绝";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      sentence = "超过 " + seconds_text(limit) + "仍未得到应答";
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      sentence = "连接中断，没有收到应答";
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      sentence = "对方的应答不是 HTTP";
      break;
    default:
      sentence = "请求未能完成";
  }
  return sentence + "（" + detail + "）";
}

struct Received {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  size_t n = size * count;
  if (received.body.size() + n > received.max_bytes) {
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

// The explanation of a failure answer: the first string among "message", "hint", "error", cut
// to what a toast can show; when there is none, a sentence saying so.
std::string explanation(std::string_view body, const AnswerBounds& bounds) {
  if (body.size() > bounds.max_bytes) return kNoReasonText;
  auto parsed = parse_json(body, bounds.max_values);
  if (parsed && parsed->is_object()) {
    for (const char* member : {"message", "hint", "error"}) {
      auto it = parsed->find(member);
      if (it == parsed->end() || !it->is_string()) continue;
      std::string_view text = utf8::trim(it->get_ref<const std::string&>());
      if (text.empty()) continue;
      std::string_view shown = utf8::first_scalars(text, kMaxExplanationChars);
      return std::string(shown) + (shown.size() < text.size() ? "…" : "");
    }
  }
  return kNoReasonText;
}

// Runs once the connection stands and before a byte of the request is sent: the token and any
// body go out only when the listener on the other end is the daemon's own.
struct ListenerGate {
  TrustedListener trusted;
  std::optional<std::string> refusal;
};

int check_listener(void* user, char* primary_ip, char* /*local_ip*/, int primary_port,
                   int local_port) {
  auto& gate = *static_cast<ListenerGate*>(user);
  if (std::string_view(primary_ip) != "127.0.0.1") {
    gate.refusal = "凭据只发往本机回环地址 127.0.0.1，不发往 " + std::string(primary_ip);
  } else {
    gate.refusal = refuse_listener(static_cast<std::uint16_t>(primary_port),
                                   static_cast<std::uint16_t>(local_port), gate.trusted);
  }
  return gate.refusal ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

}  // namespace

CommandResult request(const Endpoint& endpoint, const std::string& method, const std::string& path,
                      const std::optional<Json>& body, std::chrono::milliseconds time_limit,
                      const AnswerBounds& bounds) {
  // The limit holds for the whole call: token, transfer, parsing.
  const auto deadline = Clock::now() + time_limit;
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
  if (body) payload = to_json_text(*body);

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  bool headers_ok =
      append(headers, "Authorization: Bearer " + *token) && append(headers, "Expect:");
  // Without a body curl would still name a form type for a POST; an empty value removes it.
  headers_ok =
      headers_ok && append(headers, body ? "Content-Type: application/json" : "Content-Type:");
  if (!headers_ok) return fail(connect_failure("out of memory"));

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  Received received{.max_bytes = bounds.max_bytes};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left.count())));
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // The daemon is on the loopback address: a proxy from the environment must not see the token.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  // A declared length past the cap is refused before any of the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bounds.max_bytes));
  ListenerGate gate{.trusted = {.service_uid = service_user_uid(),
                                .own_uid = geteuid(),
                                .program = endpoint.listener_program,
                                .name = "corvanta-daemon"}};
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, check_listener);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &gate);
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
  std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);

  if (gate.refusal) return fail(connect_failure(*gate.refusal));
  // No status line: the request could not be carried out.
  if (code != CURLE_OK && status == 0) {
    return fail(connect_failure(transport_description(code, detail, time_limit)));
  }

  bool too_large = received.too_large || code == CURLE_FILESIZE_EXCEEDED;
  if (status < 400 && too_large) {
    return fail("daemon 响应过大：" + method + " " + path + " 的应答超过 " +
                utf8::size_text(bounds.max_bytes) + " 的上限，已停止读取");
  }
  if (code != CURLE_OK) {
    // A body that could not be read whole counts as null.
    if (status >= 400) return fail("daemon HTTP " + std::to_string(status) + "：" + kNoReasonText);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return fail("daemon 响应不是合法 JSON：应答未能在 " + seconds_text(time_limit) + "内读完（" +
                  detail + "）");
    }
    return fail("daemon 响应不是合法 JSON：应答未能读完，连接中断（" + detail + "）");
  }
  CommandResult result = read_answer(status, received.body, bounds);
  if (Clock::now() > deadline) {
    return fail("daemon 响应不是合法 JSON：" + method + " " + path + " 的应答未能在 " +
                seconds_text(time_limit) + "内读完并解析");
  }
  return result;
}

CommandResult read_answer(long status, std::string_view body, const AnswerBounds& bounds) {
  if (status >= 400) {
    return fail("daemon HTTP " + std::to_string(status) + "：" + explanation(body, bounds));
  }
  if (body.size() > bounds.max_bytes) {
    return fail("daemon 响应过大：应答超过 " + utf8::size_text(bounds.max_bytes) + " 的上限");
  }
  auto answer = parse_json(body, bounds.max_values);
  if (answer) return std::move(*answer);
  if (answer.error().kind == JsonError::Kind::TooManyValues) {
    return fail("daemon 响应过大：应答" + answer.error().text);
  }
  return fail("daemon 响应不是合法 JSON：" + answer.error().text);
}

}  // namespace corvanta::daemon
