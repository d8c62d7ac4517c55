/*
 * Tests update_tray from three sides: a table of states on a recording fake, status items that
 * refuse or throw partway, and the bridge command that leads to it. The order icon, status label,
 * connect, disconnect runs through these tests, since it shows how far an update got. TrayItems
 * owns the status item and carries the poisoned flag, so the tests keep a raw pointer to inspect
 * the item after handing it over.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/commands.hpp"
#include "bridge/bridge.hpp"
#include "fake_desktop.hpp"
#include "tray/tray.hpp"

namespace corvanta {
namespace {

using testing::FakeDesktop;
using testing::FakeStatusItem;

// A cheap measure of the shape: it adds up the alpha bytes alone, so dots of different colours
// give the same sum. At most 1296 * 255 = 330480, which fits an int.
int alpha_sum(const DotImage& image) {
  int sum = 0;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) sum += image.rgba[i];
  return sum;
}

// Pixel (17, 17) lies inside the disc, where alpha is 255, so its bytes are the dot's full colour.
Rgb centre_colour(const DotImage& image) {
  const std::size_t i = (17 * DotImage::kSize + 17) * 4;
  return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2]};
}

// item does not own anything; it points into items.tray and is valid only while that still holds
// the same object.
struct Tray {
  FakeStatusItem* item;
  TrayItems items;
};

std::unique_ptr<Tray> fresh_tray() {
  auto tray = std::make_unique<Tray>();
  auto item = std::make_unique<FakeStatusItem>();
  // The pointer has to be taken before the move, which leaves the local item null.
  tray->item = item.get();
  tray->items.tray = std::move(item);
  return tray;
}

// The expected flags follow one rule: connect needs the daemon and no connection, disconnect needs
// the daemon and a connection. The dot follows state alone, so "p2p" stays green even with
// daemon_ok false.
struct StateCase {
  const char* name;
  const char* state;
  const char* status_text;
  bool connected;
  bool daemon_ok;
  Rgb dot;
  bool connect_enabled;
  bool disconnect_enabled;
};

class UpdateTrayStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(UpdateTrayStates, DrawsDotWritesStatusLineAndEnablesActions) {
  const auto& c = GetParam();
  auto tray = fresh_tray();
  ASSERT_TRUE(update_tray(tray->items, c.state, c.status_text, c.connected, c.daemon_ok));
  ASSERT_TRUE(tray->item->icon.has_value());
  EXPECT_EQ(centre_colour(*tray->item->icon), c.dot);
  EXPECT_EQ(alpha_sum(*tray->item->icon), alpha_sum(dot_icon("p2p")));
  EXPECT_EQ(tray->item->labels["status"], std::string("状态：") + c.status_text);
  // operator[] gives false for an id that was never set. The operations list below is what shows
  // that a false was really written.
  EXPECT_EQ(tray->item->enabled["connect"], c.connect_enabled);
  EXPECT_EQ(tray->item->enabled["disconnect"], c.disconnect_enabled);
  // The item is new, so the list holds this one update: four changes, in this order, and no
  // others.
  EXPECT_EQ(
      tray->item->operations,
      (std::vector<std::string>{"icon", "label status", "enabled connect", "enabled disconnect"}));
}

const Rgb kGray{0x66, 0x66, 0x66};
const Rgb kErrorRed{0xFF, 0x6B, 0x4A};
const Rgb kAmber{0xB2, 0x6A, 0x00};
const Rgb kGreen{0x0A, 0x8A, 0x5F};
const Rgb kLightGreen{0x7B, 0xC9, 0x6F};

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateTrayStates,
    ::testing::Values(
        StateCase{"daemon_unreachable", "error", "daemon 未连接", false, false, kErrorRed, false,
                  false},
        StateCase{"not_connected", "offline", "未连接", false, true, kGray, true, false},
        StateCase{"connecting", "connecting", "连接中…", false, true, kAmber, true, false},
        StateCase{"connected_p2p", "p2p", "P2P 直连", true, true, kGreen, false, true},
        StateCase{"connected_relay", "relay", "已组网，等待手机接入", true, true, kLightGreen,
                  false, true},
        // Not produced by the page, but allowed: nothing can be done without the daemon.
        StateCase{"connected_without_daemon", "p2p", "x", true, false, kGreen, false, false},
        StateCase{"empty_state_gray", "", "", false, true, kGray, true, false},
        StateCase{"state_case_differs_gray", "Relay", "x", true, true, kGray, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Refuses the n-th change (0-based) with a platform text and records every attempt.
class RefusingStatusItem : public StatusItem {
 public:
  // refuse_at counts from 0 over every kind of change, so 2 refuses "enabled connect" in an
  // update_tray run.
  explicit RefusingStatusItem(int refuse_at) : refuse_at_(refuse_at) {}
  std::expected<void, std::string> set_icon(const DotImage&) override { return step("icon"); }
  std::expected<void, std::string> set_label(const std::string& id, const std::string&) override {
    return step("label " + id);
  }
  std::expected<void, std::string> set_enabled(const std::string& id, bool) override {
    return step("enabled " + id);
  }
  std::expected<void, std::string> set_visible(bool) override { return step("visible"); }
  std::vector<std::string> attempts;

 private:
  // Records the attempt before deciding, so the refused change is in the list too. With refuse_at_
  // 1 the second push makes the size 2, and 2 - 1 matches.
  std::expected<void, std::string> step(std::string name) {
    attempts.push_back(std::move(name));
    if (static_cast<int>(attempts.size()) - 1 == refuse_at_) {
      return std::unexpected(std::string("平台拒绝：") + attempts.back());
    }
    return {};
  }
  int refuse_at_;
};

TEST(UpdateTray, RefusalStopsAtOnceWithThePlatformText) {
  const std::vector<std::string> all = {"icon", "label status", "enabled connect",
                                        "enabled disconnect"};
  for (int refuse_at = 0; refuse_at < 4; ++refuse_at) {
    TrayItems items;
    auto owned = std::make_unique<RefusingStatusItem>(refuse_at);
    auto* item = owned.get();
    items.tray = std::move(owned);
    auto done = update_tray(items, "p2p", "P2P 直连", true, true);
    ASSERT_FALSE(done.has_value()) << "refusal at step " << refuse_at;
    EXPECT_EQ(done.error(), "平台拒绝：" + all[refuse_at]);
    // The list must end with the refused step. For refuse_at 1 that is "icon", "label status",
    // with neither enabled change tried.
    EXPECT_EQ(item->attempts, std::vector<std::string>(all.begin(), all.begin() + refuse_at + 1));
    // The lock is released: the next update tries again from scratch.
    item->attempts.clear();
    (void)update_tray(items, "p2p", "P2P 直连", true, true);
    // Clearing attempts restarts the count, so this run is refused at the same step again; only
    // its first attempt matters. A refusal returned as a value leaves the lock unpoisoned, unlike
    // the exception in the next test.
    EXPECT_EQ(item->attempts.front(), "icon");
    EXPECT_FALSE(items.poisoned);
  }
}

// Only set_label throws. The icon step before it still succeeds, so the exception comes in the
// middle of an update, while the lock is held.
class ThrowingStatusItem : public FakeStatusItem {
 public:
  std::expected<void, std::string> set_label(const std::string&, const std::string&) override {
    throw std::runtime_error("boom");
  }
};

TEST(UpdateTray, PoisonedLockAnswersItsTextAndChangesNothing) {
  TrayItems items;
  auto owned = std::make_unique<ThrowingStatusItem>();
  auto* item = owned.get();
  items.tray = std::move(owned);
  // A holder that fails while holding the lock poisons it for every later user.
  auto first = update_tray(items, "p2p", "x", true, true);
  // The exception does not escape update_tray; the caller gets it as an error value.
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(items.poisoned);
  // The first call had already set the icon before it failed. Both records are emptied so that
  // anything found below comes from the second call.
  item->operations.clear();
  item->icon.reset();

  auto again = update_tray(items, "relay", "y", false, true);
  ASSERT_FALSE(again.has_value());
  // The second call gets this fixed text, not the "boom" of the failure that poisoned the lock.
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(item->operations.empty());
  EXPECT_FALSE(item->icon.has_value());
  EXPECT_TRUE(item->visible);
}

// The callback writes to a local by reference, so it has to run before call() returns. If no
// answer came, value_or supplies a failure, and the caller's own checks report it instead of
// reading an empty optional.
CommandResult call_now(Bridge& bridge, const std::string& name, const Json& arguments) {
  std::optional<CommandResult> answer;
  bridge.call(name, arguments, [&](CommandResult result) { answer = std::move(result); });
  // update_tray runs on the calling (main) thread and answers before call() returns.
  EXPECT_TRUE(answer.has_value()) << name << " did not answer synchronously";
  return answer.value_or(fail("no answer"));
}

TEST(UpdateTrayCommand, AnswersNullSynchronouslyThroughTheBridge) {
  CommandTable table = command_table();
  FakeDesktop desktop;
  WorkerPool pool;
  // The table, desktop and pool are declared before the bridge, so they are destroyed after it.
  Bridge bridge(table, desktop, pool);
  const Json arguments = {
      {"state", "relay"}, {"statusText", "中继连接"}, {"connected", true}, {"daemonOk", true}};

  // Before set-up registers the status item the command fails, naming the state.
  auto early = call_now(bridge, "update_tray", arguments);
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().find("TrayItems"), std::string::npos) << early.error();

  auto tray = fresh_tray();
  // The bridge gets a plain pointer; tray keeps the ownership.
  bridge.set_tray(&tray->items);
  auto done = call_now(bridge, "update_tray", arguments);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(tray->item->labels["status"], "状态：中继连接");
  EXPECT_TRUE(tray->item->enabled["disconnect"]);

  // Bad arguments are refused before anything changes.
  tray->item->operations.clear();
  // The three cases are a string where a flag belongs, a missing daemonOk and a number where the
  // state text belongs.
  for (const char* bad : {R"({"state":"p2p","statusText":"x","connected":"yes","daemonOk":true})",
                          R"({"state":"p2p","statusText":"x","connected":true})",
                          R"({"state":1,"statusText":"x","connected":true,"daemonOk":true})"}) {
    auto refused = call_now(bridge, "update_tray", Json::parse(bad));
    EXPECT_FALSE(refused.has_value()) << bad;
  }
  // The list was cleared once before the loop, so this single check covers all three refusals.
  EXPECT_TRUE(tray->item->operations.empty());

  // The platform's refusal reaches the page as the command's failure text.
  tray->item->refuse = "图标更新失败";
  auto refused = call_now(bridge, "update_tray", arguments);
  ASSERT_FALSE(refused.has_value());
  // The text arrives unchanged, with nothing put in front of it. The same arguments succeeded
  // above, so only the platform can be the cause.
  EXPECT_EQ(refused.error(), "图标更新失败");
}

}  // namespace
}  // namespace corvanta
