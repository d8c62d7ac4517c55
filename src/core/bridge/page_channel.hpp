#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "bridge/bridge.hpp"
#include "bridge/desktop.hpp"

namespace corvanta {

// The page's origin: a custom scheme served from the embedded files.
inline constexpr std::string_view kPageScheme = "corvanta";
inline constexpr std::string_view kPageOrigin = "corvanta://main";

// True for an address inside the application's own page origin.
bool is_page_uri(std::string_view uri);

// True for the schemes the page may hand to the default handler: http, https, mailto and tel.
bool is_external_scheme(std::string_view url);

// A call the page posts is a few hundred bytes; past this it is refused before it is parsed, so
// the main thread only ever parses a small text.
inline constexpr std::size_t kMaxPageMessageBytes = 64 * 1024;
// The JSON text of one answer. The daemon's and the console manager's answers are capped well
// below it; this holds for every command, so the page never receives a larger value.
inline constexpr std::size_t kMaxPageReplyBytes = 8u << 20;

// The platform's reply object for one call of the page. The channel answers it at most once,
// always on the main thread. A success carries the value's compact JSON text, made off the main
// thread for every command that runs there; the page's script parses it.
class PageReply {
 public:
  virtual ~PageReply() = default;
  virtual void succeed(std::string json_text) = 0;
  virtual void fail(const std::string& text) = 0;
};

// A command's result as the page receives it: the JSON text, or a failure for a value past
// kMaxPageReplyBytes.
TextResult page_reply_text(const std::string& command, CommandResult result);

// Holds one call's reply and makes sure it is answered exactly once: a later answer is dropped,
// and a call whose last holder goes away unanswered is rejected, on the main thread. Copies share
// the one reply.
class PageAnswer {
 public:
  PageAnswer(Desktop& desktop, std::unique_ptr<PageReply> reply);
  // For values known to be small (a version, null); larger ones arrive as text.
  void succeed(const Json& value) const;
  void succeed_text(std::string json_text) const;
  void fail(const std::string& text) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The text a call gets when nothing answered it.
inline constexpr const char* kUnansweredText = "调用未得到答复";
inline constexpr const char* kForeignCallerText = "调用被拒绝：只接受应用自身页面的调用";

// The program's side of the page channel. The page's injected script posts JSON messages
// {nonce, kind, ...}; the channel accepts only those carrying the per-launch nonce, answers
// "version" and "open" itself, and hands "invoke" to the bridge. Calls that arrive before
// start-up has finished wait, in order, until open() is called. Main thread only.
class PageChannel {
 public:
  PageChannel(Desktop& desktop, std::string version);

  // The script the shell injects into the page's top frame, holding this launch's nonce.
  std::string injected_script() const;

  void set_bridge(Bridge* bridge) { bridge_ = bridge; }

  // One message the page posted. The shell has checked that its view shows the page origin.
  void receive(std::string_view text, std::unique_ptr<PageReply> reply);

  // Start-up has finished: waiting calls run in arrival order, later ones at once.
  void open();

 private:
  void invoke(const std::string& command, const Json& args, const PageAnswer& answer);
  void open_url(const std::string& url, const PageAnswer& answer);

  Desktop& desktop_;
  std::string version_;
  std::string nonce_;
  Bridge* bridge_ = nullptr;
  bool open_ = false;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace corvanta
