/*
 * Checks the way from a command's JSON arguments to its reply. Table cases feed decode_arguments
 * good and bad values and compare the whole failure text, then BridgeTest sends calls through a
 * Bridge built over a small command table, a worker pool and a fake desktop. Asynchronous bodies
 * run on a worker, and their replies wait in the desktop's queue until the test runs it, so a test
 * has to pump that queue before it looks at a result. Main-thread commands reply before the call
 * returns.
 */
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_desktop.hpp"

namespace corvanta {
namespace {

// One row of the decoding table. The arguments are JSON text parsed inside the test, and a failure
// is compared as a whole, so a change of wording in the decoder has to be repeated in the rows.
struct DecodeCase {
  const char* name;
  std::vector<ArgDef> defs;
  const char* arguments;
  const char* failure;  // nullptr: decoding succeeds
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, AcceptsOrNamesKeyAndCommand) {
  const auto& c = GetParam();
  auto args = decode_arguments("cmd", c.defs, Json::parse(c.arguments));
  // On success only the absence of an error is checked here; the decoded values themselves are
  // read back in the Args test below.
  if (c.failure == nullptr) {
    EXPECT_TRUE(args.has_value()) << args.error();
  } else {
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(), c.failure);
  }
}

// One required text, one required port and one optional port. The order matters: decoding reports
// the first failure in this order, so {"localPort":-5} is answered with the missing name and not
// with the bad port.
const std::vector<ArgDef> kMount = {
    {"name", ArgType::Text}, {"localPort", ArgType::U16}, {"externalPort", ArgType::OptionalU16}};

// The edges of a port are 0 and 65535: both pass, while -1, 65536 and 70000 fail, as do 80.5 and
// the string "80", since nothing is converted. Members without a definition are ignored. The row
// long_value_cut passes 43 characters; the text shows the opening quote and the first 39, which
// makes 40, then an ellipsis. The cut counts characters and not bytes, so no Chinese character is
// split.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    ::testing::Values(
        DecodeCase{"all_present", kMount, R"({"name":"a","localPort":80,"externalPort":8080})",
                   nullptr},
        DecodeCase{"optional_null", kMount, R"({"name":"a","localPort":80,"externalPort":null})",
                   nullptr},
        DecodeCase{"optional_absent", kMount, R"({"name":"a","localPort":0})", nullptr},
        DecodeCase{"u16_max", kMount, R"({"name":"a","localPort":65535})", nullptr},
        DecodeCase{"extra_members_ignored", kMount, R"({"name":"a","localPort":1,"x":[1]})",
                   nullptr},
        DecodeCase{"missing_required", kMount, R"({"localPort":80})",
                   "命令 cmd 缺少必需的参数 name"},
        DecodeCase{"null_required", kMount, R"({"name":null,"localPort":80})",
                   "命令 cmd 的参数 name 无效：应为字符串，收到的是 null"},
        DecodeCase{
            "u16_too_big", kMount, R"({"name":"a","localPort":70000})",
            "命令 cmd 的参数 localPort 无效：应为 0 到 65535 之间的整数，收到的是整数 70000"},
        DecodeCase{"u16_negative", kMount, R"({"name":"a","localPort":-1})",
                   "命令 cmd 的参数 localPort 无效：应为 0 到 65535 之间的整数，收到的是整数 -1"},
        DecodeCase{"u16_fraction", kMount, R"({"name":"a","localPort":80.5})",
                   "命令 cmd 的参数 localPort 无效：应为 0 到 65535 之间的整数，收到的是小数 80.5"},
        DecodeCase{"u16_string", kMount, R"({"name":"a","localPort":"80"})",
                   "命令 cmd 的参数 localPort 无效：应为 0 到 65535 之间的整数，收到的是字符串 "
                   "\"80\""},
        DecodeCase{"optional_out_of_range", kMount,
                   R"({"name":"a","localPort":1,"externalPort":65536})",
                   "命令 cmd 的参数 externalPort 无效：应为 0 到 65535 之间的整数或 "
                   "null，收到的是整数 65536"},
        DecodeCase{"first_failure_in_table_order", kMount, R"({"localPort":-5})",
                   "命令 cmd 缺少必需的参数 name"},
        DecodeCase{"text_given_number",
                   {{"accessToken", ArgType::Text}},
                   R"({"accessToken":5})",
                   "命令 cmd 的参数 accessToken 无效：应为字符串，收到的是整数 5"},
        DecodeCase{"bool_given_string",
                   {{"enabled", ArgType::Bool}},
                   R"({"enabled":"true"})",
                   "命令 cmd 的参数 enabled 无效：应为布尔值（true 或 false），收到的是字符串 "
                   "\"true\""},
        DecodeCase{"optional_bool_given_number",
                   {{"autostart", ArgType::OptionalBool}},
                   R"({"autostart":1})",
                   "命令 cmd 的参数 autostart 无效：应为布尔值（true 或 false）或 "
                   "null，收到的是整数 1"},
        DecodeCase{
            "long_value_cut",
            {{"enabled", ArgType::Bool}},
            R"({"enabled":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三"})",
            "命令 cmd 的参数 enabled 无效：应为布尔值（true 或 false），收到的是字符串 "
            "\"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九…"},
        DecodeCase{"not_an_object", kMount, R"([1,2])", "命令 cmd 的参数必须是 JSON 对象"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing member and an explicit null have to look the same to a command body, which therefore
// needs no third case for an optional argument.
TEST(Args, OptionalAbsentAndNullAreBothNone) {
  auto absent = decode_arguments("c", kMount, Json::parse(R"({"name":"a","localPort":7})"));
  auto null = decode_arguments("c", kMount,
                               Json::parse(R"({"name":"a","localPort":7,"externalPort":null})"));
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(absent->optional_u16("externalPort"), std::nullopt);
  EXPECT_EQ(null->optional_u16("externalPort"), std::nullopt);
  EXPECT_EQ(absent->u16("localPort"), 7);
  EXPECT_EQ(absent->text("name"), "a");
}

// A bridge over a small table, with the fake desktop's queue standing in for the main thread.
class BridgeTest : public ::testing::Test {
 protected:
  // Each entry gives name, arguments, run mode, whether the command needs the tray to be
  // registered, and body. The bodies capture the fixture to leave traces of their run. The bridge
  // member already exists when this constructor adds the entries, so commands added later must
  // still be found through it.
  BridgeTest() {
    table.add({"echo",
               {{"value", ArgType::Text}},
               RunMode::Async,
               false,
               [this](CallContext& c) -> CommandResult {
                 // Written on a worker thread without a lock. The tests read it after the reply
                 // has arrived, when the body has finished.
                 body_thread = std::this_thread::get_id();
                 ++runs;
                 return Json(c.args.text("value"));
               }});
    table.add({"fails", {}, RunMode::Async, false, [](CallContext&) -> CommandResult {
                 return fail("坏了");
               }});
    table.add({"throws", {}, RunMode::Async, false, [](CallContext&) -> CommandResult {
                 throw std::runtime_error("boom");
               }});
    table.add({"main",
               {{"n", ArgType::U16}},
               RunMode::MainThread,
               false,
               [this](CallContext&) -> CommandResult {
                 body_thread = std::this_thread::get_id();
                 return Json(nullptr);
               }});
    table.add({"tray", {}, RunMode::MainThread, true, [](CallContext&) -> CommandResult {
                 return Json(nullptr);
               }});
  }

  // Takes the arguments as JSON text and hands back the reply, so a test that only cares about the
  // outcome needs no callback or pumping of its own.
  CommandResult call(const std::string& name, const char* arguments) {
    return testing::call_and_wait(bridge, desktop, name, Json::parse(arguments));
  }

  testing::FakeDesktop desktop;
  WorkerPool pool;
  CommandTable table;
  // Declared after the table, desktop and pool it is built from, because members are constructed
  // in the order of declaration and destroyed in reverse.
  Bridge bridge{table, desktop, pool};
  // Atomic because the echo body counts on a worker while the test reads on its own thread.
  std::atomic<int> runs{0};
  std::thread::id body_thread;
};

TEST_F(BridgeTest, AsyncBodyRunsOffTheCallingThreadAndRepliesOnMain) {
  std::thread::id reply_thread;
  bool replied = false;
  bridge.call("echo", Json::parse(R"({"value":"hi"})"), [&](CommandResult r) {
    reply_thread = std::this_thread::get_id();
    replied = true;
    EXPECT_EQ(r.value(), "hi");
  });
  // Even if the worker has finished by now, its reply is still queued: nothing has run the
  // desktop's queue since the call.
  EXPECT_FALSE(replied) << "an asynchronous call must not reply before returning";
  ASSERT_TRUE(desktop.run_main_until([&] { return replied; }));
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_EQ(reply_thread, std::this_thread::get_id());
}

// A returned failure passes through word for word, while an exception is caught and wrapped with
// the command's name and its what() text. "Echo" fails beside the existing "echo" because names
// are matched by case.
TEST_F(BridgeTest, FailuresReachThePageAsText) {
  EXPECT_EQ(call("fails", "{}").error(), "坏了");
  EXPECT_EQ(call("throws", "{}").error(), "命令 throws 的后台任务异常结束：boom");
  EXPECT_EQ(call("Echo", R"({"value":"x"})").error(), "没有名为 Echo 的命令");
  EXPECT_EQ(call("nope", "{}").error(), "没有名为 nope 的命令");
}

// The count of runs shows that arguments are decoded before the body starts, so a body may rely on
// the types in its definition.
TEST_F(BridgeTest, DecodingFailureRunsNoBody) {
  auto result = call("echo", R"({"value":3})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "命令 echo 的参数 value 无效：应为字符串，收到的是整数 3");
  EXPECT_EQ(runs, 0);
}

// No pumping happens between the call and the check, so the reply must have come from inside
// call(). The second call shows that arguments are checked in this mode too: 70000 is no port.
TEST_F(BridgeTest, MainThreadCommandRepliesInline) {
  bool replied = false;
  bridge.call("main", Json::parse(R"({"n":1})"), [&](CommandResult r) {
    replied = true;
    EXPECT_TRUE(r.has_value());
  });
  EXPECT_TRUE(replied);
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  EXPECT_FALSE(call("main", R"({"n":70000})").has_value());
}

TEST_F(BridgeTest, StateMustBeRegisteredFirst) {
  auto before = call("tray", "{}");
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().find("TrayItems"), std::string::npos);
  // Any non-null pointer will do here, because the body of "tray" returns without touching the
  // tray. The cast value must not be dereferenced.
  bridge.set_tray(reinterpret_cast<TrayItems*>(this));
  EXPECT_TRUE(call("tray", "{}").has_value());
}

// Twenty bodies wait on one gate while a further call has to get through. With a pool limited to
// twenty threads or fewer, the quick call would wait for a gate that opens only after it.
TEST_F(BridgeTest, OverlappingSlowCallsEachGetTheirOwnReply) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  table.add({"slow",
             {{"value", ArgType::Text}},
             RunMode::Async,
             false,
             [open](CallContext& c) -> CommandResult {
               open.wait();
               return Json(c.args.text("value"));
             }});
  // Needs no lock: the callbacks fill it while the test's own thread runs the desktop's queue.
  std::map<int, std::string> replies;
  for (int i = 0; i < 20; ++i) {
    bridge.call("slow", Json{{"value", std::to_string(i)}},
                [&, i](CommandResult r) { replies[i] = r.value().get<std::string>(); });
  }
  // Every slow body holds its own thread, so a quick call still gets through.
  auto quick = call("echo", R"({"value":"quick"})");
  EXPECT_EQ(quick.value(), "quick");
  // The quick call has pumped the queue, yet no slow reply can be there, since the gate is still
  // shut.
  EXPECT_TRUE(replies.empty());
  gate.set_value();
  ASSERT_TRUE(desktop.run_main_until([&] { return replies.size() == 20; }));
  // Call 7 sent "7" and must find "7" under key 7; a reply handed to the wrong callback would show
  // up here.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(replies[i], std::to_string(i));
}

}  // namespace
}  // namespace corvanta
