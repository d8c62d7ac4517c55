/*
 * Tests how a Node.js runtime is found: reading a major version from a program's output, listing
 * nvm installs, building the candidate list and choosing from it. The tests fill scratch homes
 * with small fake node programs that print a given version, end with a given code and, where
 * asked, log their own path when run. That log shows which files were probed and how often, which
 * the chosen path alone cannot tell. Results of earlier probes outlive a single choose_node call,
 * so one test checks when they are used again and when they are dropped.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "manager/node_discovery.hpp"
#include "scratch_env_cli.hpp"

namespace corvanta::manager {
namespace {

using corvanta::testing::fake_node;
using corvanta::testing::read_file;
using corvanta::testing::TempFolder;
using corvanta::testing::write_file;
namespace fs = std::filesystem;

// Shared ending of both failure texts checked below, the one for no Node.js at all and the one for
// no version that is new enough.
const std::string kInstall = "需要安装 Node.js ≥ 22（https://nodejs.org/zh-cn/download）";

struct ProbeCase {
  const char* name;
  const char* output;
  int exit_code;
  // Empty where the probe must give nothing. The test compares whole optionals, so a number that
  // should not be there fails just as a wrong one does.
  std::optional<std::uint64_t> major;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name in
// messages instead of the bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.name;
}

class NodeMajorTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(NodeMajorTest, ReadsTheMajorVersion) {
  const auto& c = GetParam();
  TempFolder folder;
  auto node = fake_node(folder.path(), c.output, c.exit_code);
  EXPECT_EQ(node_major(node), c.major);
}

// The text up to the first dot must be a whole unsigned 64-bit number; spaces around the output
// and one plus sign are accepted. 18446744073709551615 is 2^64 - 1 and still fits, while one more
// overflows and gives nothing instead of wrapping to 0. A leading v, as `node --version` prints
// it, is refused, and a good version counts for nothing if the program ends with code 1.
INSTANTIATE_TEST_SUITE_P(
    Outputs, NodeMajorTest,
    ::testing::Values(ProbeCase{"release", "22.3.0\n", 0, 22},
                      ProbeCase{"padded_with_plus", "  +24.1.0 \n", 0, 24},
                      ProbeCase{"no_dot", "18", 0, 18},
                      ProbeCase{"largest", "18446744073709551615.0.0", 0, 18446744073709551615u},
                      ProbeCase{"overflow", "18446744073709551616.0.0", 0, std::nullopt},
                      ProbeCase{"leading_v", "v22.3.0", 0, std::nullopt},
                      ProbeCase{"empty", "", 0, std::nullopt},
                      ProbeCase{"lone_sign", "+.1", 0, std::nullopt},
                      ProbeCase{"letters", "22a.1", 0, std::nullopt},
                      ProbeCase{"failing_exit", "22.3.0", 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A file without the execute bit and a missing file both give an empty result, not an exception,
// so a search can simply go on to its next candidate.
TEST(NodeMajor, GivesNothingForWhatCannotRunOrNeverEnds) {
  TempFolder folder;
  write_file(folder / "plain", "22.0.0", 0644);
  EXPECT_EQ(node_major(folder / "plain"), std::nullopt);
  EXPECT_EQ(node_major(folder / "missing"), std::nullopt);

  write_file(folder / "hangs", "#!/bin/sh\nsleep 30\n", 0755);
  auto started = std::chrono::steady_clock::now();
  // The script sleeps for 30 seconds but the probe may take 300 ms. The 5 second limit leaves room
  // for a slow machine and still shows that the sleep was not waited out.
  EXPECT_EQ(node_major(folder / "hangs", std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Other tests run real scripts with this Node.js through a search that wants 22 or newer, so they
// would fail as well if this one does.
TEST(NodeMajor, TheRealNodeIsNewEnough) {
  auto major = node_major(corvanta::testing::kTestNode);
  ASSERT_TRUE(major);
  EXPECT_GE(*major, 22u);
}

// Lays out one install in nvm's folder structure. The node file is empty, because nvm_nodes goes
// by folder names and the presence of the file, not by what the program prints.
void make_nvm_version(const fs::path& home, const std::string& name, bool with_node = true) {
  fs::path folder = home / ".nvm" / "versions" / "node" / name;
  fs::create_directories(folder);
  if (with_node) write_file(folder / "bin" / "node", "", 0755);
}

fs::path nvm_node(const fs::path& home, const std::string& name) {
  return home / ".nvm" / "versions" / "node" / name / "bin" / "node";
}

// As text, 22.3.0 would sort above 22.11.1; as numbers 11 beats 3, so v22.11.1 comes first. Names
// without three plain numbers are left out: v20 has one, and the third piece of v22.4.0-rc.1 is
// 0-rc.
TEST(NvmNodes, NewestFirstComparingNumbersAndSkippingOtherNames) {
  TempFolder home;
  for (const char* name : {"v18.19.0", "v22.3.0", "v22.11.1", "v20", "v22.4.0-rc.1", "lts"}) {
    make_nvm_version(home.path(), name);
  }
  make_nvm_version(home.path(), "v99.0.0", false);  // no bin/node
  write_file(home / ".nvm/versions/node/v98.0.0", "not a folder");
  // By name alone v99.0.0 and v98.0.0 would lead this list. The first has no bin/node and the
  // second is a plain file, so neither appears.
  EXPECT_EQ(nvm_nodes(home.path()), (std::vector<fs::path>{nvm_node(home.path(), "v22.11.1"),
                                                           nvm_node(home.path(), "v22.3.0"),
                                                           nvm_node(home.path(), "v18.19.0")}));
}

// The first three names all read as 22.3.0: a leading zero or plus sign does not change a number,
// and a fourth piece is ignored. Equal versions must not be reordered, which needs a stable sort.
TEST(NvmNodes, ExtraPiecesAreIgnoredAndEqualVersionsKeepTheFolderOrder) {
  TempFolder home;
  for (const char* name : {"v22.3.0", "v22.03.0", "v+22.3.0.extra", "v1.2.3"}) {
    make_nvm_version(home.path(), name);
  }
  std::vector<fs::path> listed;
  // The order in which a folder is read is unspecified, so the expected list is taken from the
  // folder itself and not written out. v1.2.3 is held back and added last as the lowest version.
  for (const auto& entry : fs::directory_iterator(home / ".nvm/versions/node")) {
    if (entry.path().filename() != "v1.2.3") listed.push_back(entry.path() / "bin" / "node");
  }
  listed.push_back(nvm_node(home.path(), "v1.2.3"));
  EXPECT_EQ(nvm_nodes(home.path()), listed);
}

TEST(NvmNodes, AMissingFolderGivesNothing) {
  TempFolder home;
  EXPECT_TRUE(nvm_nodes(home.path()).empty());
  EXPECT_TRUE(nvm_nodes(home / "absent").empty());
}

// Node search in a scratch home with no fixed locations unless a test adds them.
NodeSearch search_in(const TempFolder& home) {
  // The path names an absent folder, so the machine's real PATH cannot supply a node. Tests
  // replace single fields to add the places they need.
  return NodeSearch{.resource_dir = std::nullopt,
                    .corvanta_node = std::nullopt,
                    .path = (home / "empty-bin").string(),
                    .fixed_locations = {},
                    .home = home.path()};
}

// The bundled node is 18.0.0, below the limit, and still beats an override of 22.0.0: its presence
// decides, and its version is not checked. The empty log shows that neither file was run.
TEST(ChooseNode, ABundledRuntimeWinsWithoutAProbe) {
  TempFolder home;
  fs::path log = home / "probes.log";
  fs::create_directories(home / "res/runtime/bin");
  auto bundled = fake_node(home / "res/runtime/bin", "18.0.0", 0, log);
  auto search = search_in(home);
  search.resource_dir = home / "res";
  search.corvanta_node = fake_node(home / "override", "22.0.0", 0, log).string();
  EXPECT_EQ(choose_node(search), bundled);
  EXPECT_EQ(read_file(log), "");

  // With no runtime in the resource folder, the search falls through to the override.
  search.resource_dir = home / "no-runtime-here";
  EXPECT_EQ(choose_node(search), home / "override/node");
}

TEST(ChooseNode, TheFirstCandidateOf22OrNewerWinsAndLaterOnesAreNotProbed) {
  TempFolder home;
  fs::path log = home / "probes.log";
  auto search = search_in(home);
  search.corvanta_node = fake_node(home / "override", "20.11.0", 0, log).string();
  fake_node(home / "a", "21.7.0", 0, log);
  auto chosen = fake_node(home / "b", "22.0.0", 0, log);
  fake_node(home / "c", "23.0.0", 0, log);
  // The override is tried first and then the PATH folders from left to right: 20 and 21 are too
  // old, 22 in b is taken, and the 23 in c is never run although it is newer.
  search.path = (home / "a").string() + ":" + (home / "b").string() + ":" + (home / "c").string();
  EXPECT_EQ(choose_node(search), chosen);
  EXPECT_EQ(read_file(log), (home / "override/node").string() + "\n" + (home / "a/node").string() +
                                "\n" + (home / "b/node").string() + "\n");
}

// Each run rebuilds the candidate list; an unchanged file is probed once, and a file installed,
// replaced in place, touched or removed is seen by the next run.
TEST(ChooseNode, AnUnchangedNodeIsProbedOnceAndAChangedOneAgain) {
  TempFolder home;
  fs::path log = home / "probes.log";
  auto search = search_in(home);
  search.path = (home / "a").string() + ":" + (home / "b").string();
  auto old = fake_node(home / "a", "20.0.0", 0, log);
  auto good = fake_node(home / "b", "22.1.0", 0, log);
  // The log after one full search: a gives 20 and is rejected, then b gives 22.1.0 and is chosen.
  // The second search must add nothing to it.
  const std::string both = old.string() + "\n" + good.string() + "\n";
  EXPECT_EQ(choose_node(search), good);
  EXPECT_EQ(choose_node(search), good);
  EXPECT_EQ(read_file(log), both);

  // Upgraded in place (a new file under the old name): probed again and chosen.
  fs::remove(old);
  fake_node(home / "a", "22.13.0", 0, log);  // another size, whatever the clock tick
  EXPECT_EQ(choose_node(search), old);
  // One more line, not two: the upgraded a now wins, so the search stops before it reaches b.
  EXPECT_EQ(read_file(log), both + old.string() + "\n");

  // Only touched: the changed time alone makes it count as another file.
  fs::last_write_time(old, fs::last_write_time(old) + std::chrono::seconds(5));
  EXPECT_EQ(choose_node(search), old);
  EXPECT_EQ(read_file(log), both + old.string() + "\n" + old.string() + "\n");

  // Removed: the next run does not use what it remembered.
  fs::remove(old);
  fs::remove(good);
  // The list is built from files that exist now, so remembered versions cannot bring back a
  // removed node.
  EXPECT_FALSE(choose_node(search).has_value());
}

TEST(ChooseNode, CandidatesComeInOrderAndEachPathOnce) {
  TempFolder home;
  auto search = search_in(home);
  auto shared = fake_node(home / "shared", "20.0.0");
  auto other = fake_node(home / "other", "20.0.0");
  make_nvm_version(home.path(), "v22.1.0");
  search.corvanta_node = (home / "shared//node").string();
  // This PATH holds a folder that does not exist, an empty piece, a trailing slash and a repeated
  // folder. None of them may add a candidate of its own.
  search.path = (home / "missing").string() + "::" + (home / "shared").string() + ":" +
                (home / "other/").string() + ":" + (home / "shared").string();
  search.fixed_locations = {home / "other/node", home / "nowhere/node"};
  // The first shared entry comes from the override, so both PATH entries for it are dropped;
  // std::filesystem::path treats the double slash as one separator. other/node is kept from PATH
  // and dropped from the fixed locations, nowhere/node does not exist, and the nvm install follows
  // PATH. The 20.0.0 nodes are listed too, as versions are judged later by choose_node.
  EXPECT_EQ(node_candidates(search), (std::vector<fs::path>{home / "shared//node", other,
                                                            nvm_node(home.path(), "v22.1.0")}));
}

struct FailureCase {
  const char* name;
  std::vector<std::pair<std::string, int>> candidates;  // version output and exit code each
  // False means that no candidate exists, so the text names no path and version_text is not used.
  bool expect_first_in_text;
  std::string version_text;  // after the path's "："
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class ChooseNodeFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ChooseNodeFailureTest, NamesTheFirstCandidateAndWhatItGave) {
  const auto& c = GetParam();
  TempFolder home;
  auto search = search_in(home);
  std::string path;
  for (std::size_t i = 0; i < c.candidates.size(); ++i) {
    // The folders n0, n1 and so on go into PATH in this order, which makes n0/node the first
    // candidate and the one the error must name.
    fs::path folder = home / ("n" + std::to_string(i));
    fake_node(folder, c.candidates[i].first, c.candidates[i].second);
    path += (i ? ":" : "") + folder.string();
  }
  if (!c.candidates.empty()) search.path = path;
  auto chosen = choose_node(search);
  ASSERT_FALSE(chosen);
  if (!c.expect_first_in_text) {
    EXPECT_EQ(chosen.error(), "找不到 Node.js：" + kInstall);
  } else {
    EXPECT_EQ(chosen.error(), "Node.js 版本不符合要求（" + (home / "n0/node").string() + "：" +
                                  c.version_text + "）：" + kInstall);
  }
}

// The text describes the first candidate, not the best one: with 20.5.1 and 21.0.0 it says v20. A
// node that prints 22.0.0 but ends with code 1 counts as one that cannot run, and so does one that
// prints garbage, even if a later candidate gives a readable version.
INSTANTIATE_TEST_SUITE_P(
    Texts, ChooseNodeFailureTest,
    ::testing::Values(FailureCase{"none_anywhere", {}, false, ""},
                      FailureCase{"single_failing", {{"22.0.0", 1}}, true, "无法执行"},
                      FailureCase{"all_older", {{"20.5.1", 0}, {"21.0.0", 0}}, true, "v20"},
                      FailureCase{
                          "first_unreadable", {{"garbage", 0}, {"18.0.0", 0}}, true, "无法执行"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvanta::manager
