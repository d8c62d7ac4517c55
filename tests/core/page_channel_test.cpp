/*
 * Feeds raw page messages to a PageChannel and checks what the page gets back. Each message has to
 * carry the nonce found in the injected script; receive checks it and either answers itself or
 * hands an invoke call to the bridge, which runs a command from the table. RecordingReply stores
 * the answer in a Seen shared with the test. Command calls wait until open, so most tests open the
 * channel first, and settle then turns the fake main thread until the answer is in.
 */
#include "bridge/page_channel.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/bridge.hpp"
#include "bridge/worker_pool.hpp"
#include "fake_desktop.hpp"

namespace corvanta {
namespace {

// What the page saw for one call: nothing yet, a value or a failure text, and how many answers.
struct Seen {
  // Held while an answer is written and while settle reads the count.
  std::mutex mutex;
  std::optional<Json> value;
  std::optional<std::string> failure;
  // A count and not a flag, so that a second answer shows as 2.
  int answers = 0;
};

class RecordingReply : public PageReply {
 public:
  explicit RecordingReply(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void succeed(std::string json_text) override {
    std::lock_guard lock(seen_->mutex);
    seen_->value = Json::parse(json_text);
    ++seen_->answers;
  }
  void fail(const std::string& text) override {
    std::lock_guard lock(seen_->mutex);
    seen_->failure = text;
    ++seen_->answers;
  }

 private:
  // Shared with the test, because the channel owns the reply and may destroy it before the test
  // looks at the result.
  std::shared_ptr<Seen> seen_;
};

// Cuts the nonce out of the script: from "const nonce = 'ab12'" it returns ab12. A missing marker
// or closing quote gives an empty string, which the length check in the nonce test would catch.
std::string nonce_in(const std::string& script) {
  const std::string marker = "const nonce = '";
  auto start = script.find(marker);
  if (start == std::string::npos) return {};
  start += marker.size();
  auto end = script.find('\'', start);
  if (end == std::string::npos) return {};
  return script.substr(start, end - start);
}

class PageChannelTest : public ::testing::Test {
 protected:
  // The commands are added after bridge_ was built from table_, so the tests rely on the bridge
  // seeing later additions to the table.
  PageChannelTest() {
    table_.add({.name = "echo",
                .args = {{"text", ArgType::Text}},
                .mode = RunMode::MainThread,
                .body = [this](CallContext& call) -> CommandResult {
                  // ran_ has no lock. Only this main-thread command writes to it; the asynchronous
                  // one below leaves it alone.
                  ran_.push_back(call.args.text("text"));
                  return Json(call.args.text("text"));
                }});
    table_.add(
        {.name = "slow_echo",
         .args = {{"text", ArgType::Text}},
         .mode = RunMode::Async,
         .body = [](CallContext& call) -> CommandResult { return Json(call.args.text("text")); }});
    channel_.set_bridge(&bridge_);
  }

  std::shared_ptr<Seen> send(const Json& message) { return send_text(message.dump()); }

  // Takes plain text so that tests can also send broken JSON, which send could not produce.
  std::shared_ptr<Seen> send_text(const std::string& text) {
    auto seen = std::make_shared<Seen>();
    channel_.receive(text, std::make_unique<RecordingReply>(seen));
    return seen;
  }

  Json invoke(const std::string& command, const Json& args) {
    return {{"nonce", nonce_}, {"kind", "invoke"}, {"command", command}, {"args", args}};
  }

  // Turns the fake main thread until the call is answered, then a little longer so that a
  // second answer would show.
  void settle(const std::shared_ptr<Seen>& seen) {
    desktop_.run_main_until([&] {
      std::lock_guard lock(seen->mutex);
      return seen->answers > 0;
    });
    // This condition never becomes true, so the fake main thread keeps turning for the full time
    // given.
    desktop_.run_main_until([] { return false; }, 50);
  }

  // Members are initialised in this order, and it has to stay: bridge_ needs the three before it,
  // and nonce_ is read from the script of channel_.
  testing::FakeDesktop desktop_;
  WorkerPool pool_{4};
  CommandTable table_;
  Bridge bridge_{table_, desktop_, pool_};
  PageChannel channel_{desktop_, "9.8.7"};
  std::string nonce_ = nonce_in(channel_.injected_script());
  std::vector<std::string> ran_;
};

TEST_F(PageChannelTest, EachLaunchHasItsOwnUnguessableNonce) {
  ASSERT_EQ(nonce_.size(), 32u);
  // Same desktop and same version, so a nonce derived from those alone would be equal and fail the
  // test.
  PageChannel other(desktop_, "9.8.7");
  EXPECT_NE(nonce_in(other.injected_script()), nonce_);
}

TEST_F(PageChannelTest, RefusesMessagesWithoutTheNonceAndRunsNothing) {
  channel_.open();
  // The nonce is missing, wrong, null, one character too long, one too short, or not inside an
  // object; the last two texts are no JSON at all. The near misses would pass a comparison that
  // accepts a prefix or a part. One refusal text covers all of them.
  const std::vector<std::string> forged = {
      R"({"kind":"invoke","command":"echo","args":{"text":"x"}})",
      R"({"nonce":"guess","kind":"invoke","command":"echo","args":{"text":"x"}})",
      R"({"nonce":null,"kind":"invoke","command":"echo","args":{"text":"x"}})",
      R"({"nonce":)" + Json(nonce_ + "0").dump() + R"(,"kind":"version"})",
      R"({"nonce":)" + Json(nonce_.substr(1)).dump() + R"(,"kind":"version"})",
      "[" + Json(nonce_).dump() + "]",
      "not json",
      "",
  };
  for (const auto& text : forged) {
    SCOPED_TRACE(text);
    auto seen = send_text(text);
    settle(seen);
    EXPECT_EQ(seen->answers, 1);
    EXPECT_EQ(seen->failure, kForeignCallerText);
  }
  EXPECT_TRUE(ran_.empty());
}

TEST_F(PageChannelTest, AnswersEachKindExactlyOnce) {
  channel_.open();
  struct Case {
    Json message;
    std::optional<Json> value;
    std::optional<std::string> failure;
  };
  // Each case expects either a value or a failure, and the empty one is compared too. A successful
  // open answers JSON null, which is a value that is present and differs from no answer.
  const std::vector<Case> cases = {
      {{{"nonce", nonce_}, {"kind", "version"}}, Json("9.8.7"), {}},
      {invoke("echo", {{"text", "你好 😀"}}), Json("你好 😀"), {}},
      {invoke("slow_echo", {{"text", "later"}}), Json("later"), {}},
      {invoke("echo", Json::object()), {}, "命令 echo 缺少必需的参数 text"},
      {invoke("no_such", Json::object()), {}, "没有名为 no_such 的命令"},
      {{{"nonce", nonce_}, {"kind", "invoke"}, {"args", Json::object()}}, {}, "无法识别的调用"},
      {{{"nonce", nonce_}, {"kind", "teleport"}}, {}, "无法识别的调用"},
      {{{"nonce", nonce_}, {"kind", "open"}, {"url", "https://example.org/a"}}, Json(nullptr), {}},
      {{{"nonce", nonce_}, {"kind", "open"}, {"url", "file:///etc/passwd"}},
       {},
       "只能打开 http、https、mailto 或 tel 地址：file:///etc/passwd"},
      {{{"nonce", nonce_}, {"kind", "open"}}, {}, "只能打开 http、https、mailto 或 tel 地址："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    auto seen = send(c.message);
    settle(seen);
    EXPECT_EQ(seen->answers, 1);
    EXPECT_EQ(seen->value, c.value);
    EXPECT_EQ(seen->failure, c.failure);
  }
  // Just one address reached the desktop: the file URL and the call without a URL were refused
  // before that.
  EXPECT_EQ(desktop_.opened, std::vector<std::string>{"https://example.org/a"});
}

TEST_F(PageChannelTest, DeepArgumentsAreRefusedBeforeAnythingRuns) {
  channel_.open();
  // The first depth is one past the limit. The second makes 60000 bytes of brackets, which stays
  // below the 64 KiB message limit, so the refusal has to come from the depth check.
  for (int depth : {kMaxJsonDepth + 1, 30000}) {
    std::string args = std::string(depth, '[') + std::string(depth, ']');
    auto seen = send_text(R"({"nonce":")" + nonce_ +
                          R"(","kind":"invoke","command":"echo","args":)" + args + "}");
    settle(seen);
    EXPECT_EQ(seen->answers, 1);
    EXPECT_EQ(seen->failure, "调用被拒绝：参数嵌套超过 512 层");
  }
  EXPECT_TRUE(ran_.empty());
}

// The main thread parses only what a page call can be: larger messages are refused unparsed and
// run nothing.
TEST_F(PageChannelTest, OversizedCallsAreRefusedBeforeAnythingRuns) {
  channel_.open();
  // Nonce, kind and command are all valid, so nothing but the size can cause the refusal.
  const std::string head = R"({"nonce":")" + nonce_ + R"(","kind":"invoke","command":"echo",)";
  // The filler alone is as long as the limit, and the rest of the message takes it over. In the
  // second case the filler sits in an argument echo does not have, which shows that the whole
  // message is measured and not just the text used.
  const std::pair<std::string, std::string> cases[] = {
      {head + R"("args":{"text":")" + std::string(kMaxPageMessageBytes, 'x') + R"("}})",
       "调用被拒绝：参数超过 64 KiB"},
      {head + R"("args":{"text":"x","pad":")" + std::string(kMaxPageMessageBytes, ' ') + R"("}})",
       "调用被拒绝：参数超过 64 KiB"},
  };
  for (const auto& [text, failure] : cases) {
    auto seen = send_text(text);
    settle(seen);
    EXPECT_EQ(seen->answers, 1);
    EXPECT_EQ(seen->failure, failure);
  }
  EXPECT_TRUE(ran_.empty());
}

// A result is handed to the page as text, and only when it is within the reply cap.
TEST_F(PageChannelTest, ResultsTravelAsBoundedText) {
  // The number argument serves as a size here: one small result and one past the cap can come from
  // the same command.
  table_.add({.name = "sized",
              .args = {{"localPort", ArgType::U16}},
              .mode = RunMode::Async,
              .body = [](CallContext& call) -> CommandResult {
                // localPort kibibytes of text
                return Json(std::string(std::size_t{call.args.u16("localPort")} << 10, 'v'));
              }});
  channel_.open();
  // 16 gives 16384 bytes and passes. 9000 gives 9216000 bytes, more than the 8388608 of 8 MiB, so
  // the page gets a failure naming the command and not a shortened result.
  for (std::uint16_t kib : {std::uint16_t(16), std::uint16_t(9000)}) {
    auto seen = send(invoke("sized", {{"localPort", kib}}));
    settle(seen);
    ASSERT_EQ(seen->answers, 1);
    if (kib == 16) {
      EXPECT_EQ(seen->value, Json(std::string(16 << 10, 'v')));
    } else {
      EXPECT_EQ(seen->failure, "命令 sized 的结果超过 8 MiB，未交给页面");
    }
  }
  // Keys come out sorted and the control character stays a written escape, so the text holds no
  // raw control byte. A failure keeps its own text unchanged.
  EXPECT_EQ(page_reply_text("x", Json{{"b", 1}, {"a", "\u001b"}}), R"({"a":"\u001b","b":1})");
  EXPECT_EQ(page_reply_text("x", fail("不行")), TextResult(std::unexpected("不行")));
}

TEST_F(PageChannelTest, AFailedOpenSaysWhy) {
  channel_.open();
  // The mailto scheme is allowed, so the call gets as far as the desktop, and the desktop's reason
  // is appended to the channel's own text.
  desktop_.open_refusal = "没有默认浏览器";
  auto seen = send({{"nonce", nonce_}, {"kind", "open"}, {"url", "mailto:a@b.c"}});
  settle(seen);
  EXPECT_EQ(seen->answers, 1);
  EXPECT_EQ(seen->failure, "无法打开链接：没有默认浏览器");
}

TEST_F(PageChannelTest, CallsBeforeStartUpWaitAndThenRunInOrder) {
  auto first = send(invoke("echo", {{"text", "1"}}));
  auto version = send({{"nonce", nonce_}, {"kind", "version"}});
  auto second = send(invoke("echo", {{"text", "2"}}));
  // Gives a call that wrongly did not wait the time to run before the checks below.
  desktop_.run_main_until([] { return false; }, 50);
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(first->answers, 0);
  // The version does not depend on start-up.
  EXPECT_EQ(version->value, Json("9.8.7"));

  channel_.open();
  // Waiting for the second call is enough, because the first one has to run before it.
  settle(second);
  EXPECT_EQ(ran_, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(first->value, Json("1"));
  EXPECT_EQ(second->value, Json("2"));

  auto third = send(invoke("echo", {{"text", "3"}}));
  // There is no settle before this check. Once the channel is open, a queued or delayed answer
  // would leave the value empty here.
  EXPECT_EQ(third->value, Json("3"));  // main-thread command, answered before receive returns
}

TEST_F(PageChannelTest, WithoutABridgeCallsFailClearly) {
  PageChannel bare(desktop_, "1");
  // Opening without a bridge must not leave calls waiting: they are answered with a failure.
  bare.open();
  auto seen = std::make_shared<Seen>();
  bare.receive(Json{{"nonce", nonce_in(bare.injected_script())},
                    {"kind", "invoke"},
                    {"command", "echo"},
                    {"args", {{"text", "x"}}}}
                   .dump(),
               std::make_unique<RecordingReply>(seen));
  settle(seen);
  EXPECT_EQ(seen->answers, 1);
  EXPECT_EQ(seen->failure, "命令通道未就绪");
}

// Copies of a PageAnswer share one answer. The first success or failure through one of them
// counts, and later ones are dropped without an error.
TEST(PageAnswerTest, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  testing::FakeDesktop desktop;
  auto answered = std::make_shared<Seen>();
  {
    PageAnswer answer(desktop, std::make_unique<RecordingReply>(answered));
    PageAnswer copy = answer;
    copy.succeed(1);
    answer.fail("too late");
    answer.succeed(2);
  }
  // Runs what was queued for the main thread, so a second answer would be counted by now.
  desktop.run_pending();
  EXPECT_EQ(answered->answers, 1);
  EXPECT_EQ(answered->value, Json(1));

  // Dropped on a worker thread: the rejection is delivered on the main thread, not there.
  auto dropped = std::make_shared<Seen>();
  {
    PageAnswer answer(desktop, std::make_unique<RecordingReply>(dropped));
    std::thread([held = answer] { (void)held; }).join();
  }
  // The last copy is gone but the page has heard nothing yet: the rejection waits in the desktop's
  // queue until run_pending.
  EXPECT_EQ(dropped->answers, 0);
  desktop.run_pending();
  EXPECT_EQ(dropped->answers, 1);
  EXPECT_EQ(dropped->failure, kUnansweredText);
}

TEST(PageOriginTest, OnlyThePageOriginAndSafeSchemes) {
  struct Case {
    const char* text;
    bool page;
    bool external;
  };
  const Case cases[] = {
      {"corvanta://main/index.html", true, false},
      {"corvanta://main/", true, false},
      {"corvanta://main", false, false},
      {"corvanta://mainx/index.html", false, false},
      {"corvanta://main.evil/", false, false},
      {"https://example.org", false, true},
      {"HTTP://example.org", false, true},
      {"mailto:a@b.c", false, true},
      {"tel:+100", false, true},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"data:text/html,x", false, false},
      {"ht tp://x", false, false},
      {":nothing", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_page_uri(c.text), c.page);
    EXPECT_EQ(is_external_scheme(c.text), c.external);
  }
}

}  // namespace
}  // namespace corvanta
