/*
 * Checks that the reported install state follows from the owner file beside the token: a valid uid
 * there means installed, and the caller's own uid also means mine. No server is started, so the
 * endpoint's address is only a filler.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/service_state.hpp"
#include "daemon_test_support.hpp"

namespace corvanta::testing {
namespace {

struct StateCase {
  const char* name;
  std::optional<std::string> owner;  // the owner record's content; nullopt: no record
  bool installed;
  bool mine;
};

class ServiceState : public ::testing::TestWithParam<StateCase> {};

TEST_P(ServiceState, FollowsTheOwnerRecordBesideTheToken) {
  const auto& c = GetParam();
  TokenHome home;
  // Without a value no file is written, which differs from the "Empty" case, where the file exists
  // with no content.
  if (c.owner) write_file(home.folder / "owner", *c.owner, 0644);
  auto state = daemon::service_state(home.endpoint("http://127.0.0.1:9"));
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, (Json{{"installed", c.installed}, {"mine", c.mine}}));
}

const std::string kMe = std::to_string(geteuid());
// Any uid other than the caller's will do; no such user has to exist.
const std::string kOther = std::to_string(geteuid() + 1);

// A record that is not a whole number, such as "12x", counts as not installed rather than as uid
// 12 or an error.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceState,
                         ::testing::Values(StateCase{"NotInstalled", std::nullopt, false, false},
                                           StateCase{"Mine", kMe + "\n", true, true},
                                           StateCase{"AnotherUsers", kOther + "\n", true, false},
                                           StateCase{"Garbled", "12x\n", false, false},
                                           StateCase{"Empty", "", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceState, AFolderInPlaceOfTheRecordIsNotAnInstall) {
  TokenHome home;
  fs::create_directory(home.folder / "owner");
  EXPECT_EQ(*daemon::service_state(home.endpoint("http://127.0.0.1:9")),
            (Json{{"installed", false}, {"mine", false}}));
}

}  // namespace
}  // namespace corvanta::testing
