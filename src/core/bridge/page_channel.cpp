/*
 * Takes the JSON messages the page posts, checks their size and nonce, and routes them by kind.
 * receive wraps the platform's reply in a PageAnswer before anything else, so refusals, results
 * and dropped closures all end in an answer through the same object. invoke packs its work into a
 * closure that runs at once when the channel is open and otherwise waits in a queue that open()
 * drains. The bridge's result returns as text already held to the size limit.
 */
#include "bridge/page_channel.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "base/utf8.hpp"
#include "bridge/page_script.hpp"

namespace corvanta {

namespace {

// Writes 16 random bytes as 32 hex digits, high half first: 0xAF becomes "af". Hex digits need no
// escaping inside the script's string literal. A failure throws, so no channel is made with a
// predictable nonce.
std::string random_nonce() {
  unsigned char bytes[16] = {};
  if (getentropy(bytes, sizeof bytes) != 0) throw std::runtime_error("getentropy failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string nonce;
  for (unsigned char b : bytes) {
    nonce += kHex[b >> 4];
    nonce += kHex[b & 15];
  }
  return nonce;
}

std::string lower_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  // RFC 3986: a letter, then letters, digits, "+", "-" or ".".
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
  for (char& c : scheme) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(u));
  }
  return scheme;
}

const std::string* string_member(const Json& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

bool is_page_uri(std::string_view uri) {
  return uri.size() > kPageOrigin.size() && uri.starts_with(kPageOrigin) &&
         uri[kPageOrigin.size()] == '/';
}

bool is_external_scheme(std::string_view url) {
  std::string scheme = lower_scheme(url);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// The one reply that all copies of a PageAnswer share. A null reply means it has been answered,
// and the destructor then has nothing to do.
struct PageAnswer::State {
  State(Desktop& d, std::unique_ptr<PageReply> r) : desktop(d), reply(std::move(r)) {}
  ~State() {
    // The last holder can be a worker thread; platform replies are touched on the main thread.
    if (reply) {
      // std::function needs a copyable closure, which a captured unique_ptr would prevent, so the
      // reply moves into a shared_ptr.
      desktop.post_to_main([unanswered = std::shared_ptr<PageReply>(std::move(reply))] {
        unanswered->fail(kUnansweredText);
      });
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Moving the reply out under the lock leaves null behind, so of two answers racing on different
  // threads just one gets it. The reply itself is called after the lock is released.
  std::unique_ptr<PageReply> take() {
    std::lock_guard lock(mutex);
    return std::move(reply);
  }

  Desktop& desktop;
  std::mutex mutex;
  std::unique_ptr<PageReply> reply;
};

PageAnswer::PageAnswer(Desktop& desktop, std::unique_ptr<PageReply> reply)
    : state_(std::make_shared<State>(desktop, std::move(reply))) {}

void PageAnswer::succeed(const Json& value) const {
  succeed_text(to_json_text(value));
}

void PageAnswer::succeed_text(std::string json_text) const {
  if (auto reply = state_->take()) reply->succeed(std::move(json_text));
}

void PageAnswer::fail(const std::string& text) const {
  if (auto reply = state_->take()) reply->fail(text);
}

PageChannel::PageChannel(Desktop& desktop, std::string version)
    : desktop_(desktop), version_(std::move(version)), nonce_(random_nonce()) {}

std::string PageChannel::injected_script() const {
  return injected_page_script(nonce_);
}

TextResult page_reply_text(const std::string& command, CommandResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  std::string text = to_json_text(*result);
  // Counts bytes of JSON text, not characters; exactly 8388608 bytes still pass.
  if (text.size() > kMaxPageReplyBytes) {
    return std::unexpected("命令 " + command + " 的结果超过 " +
                           utf8::size_text(kMaxPageReplyBytes) + "，未交给页面");
  }
  return text;
}

void PageChannel::receive(std::string_view text, std::unique_ptr<PageReply> reply) {
  PageAnswer answer(desktop_, std::move(reply));
  if (text.size() > kMaxPageMessageBytes) {
    answer.fail("调用被拒绝：参数超过 " + utf8::size_text(kMaxPageMessageBytes));
    return;
  }
  auto parsed = parse_json(text);
  if (!parsed && parsed.error().kind != JsonError::Kind::Syntax) {
    // The page script always sends valid JSON; nesting and size are what its caller can cause.
    answer.fail("调用被拒绝：参数" + parsed.error().text);
    return;
  }
  // A syntax error leaves message null, so it has no nonce and is refused below with the foreign
  // caller text.
  Json message = parsed ? std::move(*parsed) : Json();
  const std::string* nonce = message.is_object() ? string_member(message, "nonce") : nullptr;
  if (nonce == nullptr || *nonce != nonce_) {
    answer.fail(kForeignCallerText);
    return;
  }
  const std::string* kind = string_member(message, "kind");
  if (kind != nullptr && *kind == "version") {
    answer.succeed(version_);
  } else if (kind != nullptr && *kind == "open") {
    const std::string* url = string_member(message, "url");
    open_url(url != nullptr ? *url : std::string(), answer);
  } else if (kind != nullptr && *kind == "invoke" && string_member(message, "command")) {
    // Missing args become null, which decode_arguments accepts as no arguments.
    auto args = message.find("args");
    invoke(*string_member(message, "command"), args != message.end() ? *args : Json(), answer);
  } else {
    answer.fail("无法识别的调用");
  }
}

void PageChannel::invoke(const std::string& command, const Json& args, const PageAnswer& answer) {
  // Everything is captured by value because the parsed message is gone once receive returns.
  // bridge_ is read when the closure runs, so a call may arrive before set_bridge as long as the
  // bridge is set before open().
  auto dispatch = [this, command, args, answer] {
    if (bridge_ == nullptr) {
      answer.fail("命令通道未就绪");
      return;
    }
    bridge_->call_encoded(
        command, args,
        [command](CommandResult result) { return page_reply_text(command, std::move(result)); },
        [answer](TextResult text) {
          if (text) {
            answer.succeed_text(std::move(*text));
          } else {
            answer.fail(text.error());
          }
        });
  };
  if (open_) {
    dispatch();
  } else {
    waiting_.push_back(std::move(dispatch));
  }
}

void PageChannel::open_url(const std::string& url, const PageAnswer& answer) {
  if (!is_external_scheme(url)) {
    answer.fail("只能打开 http、https、mailto 或 tel 地址：" + url);
    return;
  }
  // The callback's copy of answer keeps the reply alive until the outcome is known; if the
  // callback is dropped uncalled, the page gets the unanswered text.
  desktop_.open_url(url, [answer](std::expected<void, std::string> opened) {
    if (opened) {
      answer.succeed(nullptr);
    } else {
      answer.fail("无法打开链接：" + opened.error());
    }
  });
}

void PageChannel::open() {
  open_ = true;
  while (!waiting_.empty()) {
    // Taken off the queue before it runs, so a nested open() could not run the same call twice.
    auto call = std::move(waiting_.front());
    waiting_.pop_front();
    call();
  }
}

}  // namespace corvanta
