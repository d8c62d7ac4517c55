/*
 * Checks how settings are read from and written to `.corvanta/config.json` under a home folder.
 * Tables of cases drive three parameterised tests: reads that fall back to defaults, the exact
 * text after a write, and damaged files that are set aside. The other tests run write_app_setting
 * against links, failing paths, threads and separate writer processes, then look at the file and
 * what lies beside it. Tests work in a TempFolder of their own, so that folder is the state their
 * calls share.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "scratch_env_cli.hpp"
#include "settings/user_config.hpp"

namespace corvanta {
namespace {

using corvanta::testing::file_mode;
using corvanta::testing::read_file;
using corvanta::testing::TempFolder;
using corvanta::testing::write_file;
namespace fs = std::filesystem;

// What interrupted writes left beside the file.
std::vector<std::string> leftovers(const fs::path& home) {
  std::vector<std::string> names;
  // The iterator throws if the folder is missing, so callers write the config file first. The
  // leading dot in the prefix leaves out config.json.lock.
  for (const auto& entry : fs::directory_iterator(home / ".corvanta")) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".config.json.")) names.push_back(name);
  }
  return names;
}

struct ReadCase {
  const char* name;
  std::optional<std::string> file;          // nullopt: no file
  std::map<std::string_view, bool> stored;  // what reads other than the default
};
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadSettingsTest : public ::testing::TestWithParam<ReadCase> {};

// Goes through kPreferences rather than the keys of the case, so a preference missing from
// `stored` is checked too and must read as its default_value.
TEST_P(ReadSettingsTest, DamagedOrMissingValuesReadAsTheDefault) {
  const auto& c = GetParam();
  TempFolder home;
  if (c.file) write_file(user_config_path(home.path()), *c.file);
  for (const Preference& entry : kPreferences) {
    auto stored = c.stored.find(entry.key);
    bool expected = stored == c.stored.end() ? entry.default_value : stored->second;
    EXPECT_EQ(preference_value(home.path(), entry), expected) << entry.key;
  }
}

// The texts of `invalid_json` and `array` contain an autostart value that must not be picked out:
// a document that does not parse, or is not an object, counts as holding no settings. In
// `autostart_string` just the one value has the wrong type. The names returned by the lambda
// become test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadSettingsTest,
    ::testing::Values(
        ReadCase{"no_file", std::nullopt, {}}, ReadCase{"empty", "", {}},
        ReadCase{"invalid_json", "{\"appSettings\": {\"autostart\": false", {}},
        ReadCase{"two_values", "{} {}", {}},
        ReadCase{"array", "[{\"appSettings\":{\"autostart\":false}}]", {}},
        ReadCase{"number", "42", {}},
        // A byte that is no UTF-8 in another member costs that member only.
        ReadCase{"not_utf8_elsewhere",
                 "{\"appSettings\":{\"autostart\":false},\"x\":\"\xff\"}",
                 {{"autostart", false}}},
        ReadCase{"settings_number", "{\"appSettings\":5}", {}},
        ReadCase{"settings_null", "{\"appSettings\":null}", {}},
        ReadCase{"autostart_string", "{\"appSettings\":{\"autostart\":\"false\"}}", {}},
        ReadCase{"values_stored",
                 "\n{\"appSettings\":{\"trayVisible\":false,\"autoOpenConsole\":false,"
                 "\"autostart\":true}}\n",
                 {{"autostart", true}, {"trayVisible", false}, {"autoOpenConsole", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadSettings, APreferenceThatDefaultsToOffReadsOffUntilStoredOn) {
  TempFolder home;
  // With a default of false, a reader that fell back to a fixed true for missing or mistyped
  // values would fail here.
  constexpr Preference later{"later", false, PreferenceEffect::None};
  EXPECT_FALSE(preference_value(home.path(), later));
  write_file(user_config_path(home.path()), R"({"appSettings":{"later":"yes"}})");
  EXPECT_FALSE(preference_value(home.path(), later));
  ASSERT_TRUE(write_app_setting(home.path(), later.key, true));
  EXPECT_TRUE(preference_value(home.path(), later));
}

// read_user_config does not insist on an object: an array comes back as parsed, and
// preference_value is what turns such a document into defaults. A folder at the path gives an
// empty object.
TEST(ReadUserConfig, ReturnsAnyParsedValueAndAnEmptyObjectForAFolder) {
  TempFolder home;
  write_file(user_config_path(home.path()), "[1, 2]");
  EXPECT_EQ(read_user_config(home.path()), Json::parse("[1,2]"));
  fs::remove(user_config_path(home.path()));
  fs::create_directories(user_config_path(home.path()));
  EXPECT_EQ(read_user_config(home.path()), Json::object());
}

// `after` is compared byte for byte, so it fixes the layout as well as the values: two-space
// indent, sorted members, no newline at the end.
struct WriteCase {
  const char* name;
  std::optional<std::string> before;
  const char* key;
  bool value;
  std::string after;
};
void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteSettingTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteSettingTest, WritesTheExactForm) {
  const auto& c = GetParam();
  TempFolder home;
  if (c.before) write_file(user_config_path(home.path()), *c.before);
  ASSERT_TRUE(write_app_setting(home.path(), c.key, c.value));
  EXPECT_EQ(read_file(user_config_path(home.path())), c.after);
}

// Members are sorted by byte value, so capitals come first: Beta, alpha, appSettings, zeta.
// Non-ASCII text stays as it is instead of turning into escapes. A document that is not an object
// is replaced whole, but in `settings_null` just the appSettings member is replaced and `k` stays
// 0.
INSTANTIATE_TEST_SUITE_P(
    Changes, WriteSettingTest,
    ::testing::Values(
        WriteCase{"no_file", std::nullopt, "trayVisible", false,
                  "{\n  \"appSettings\": {\n    \"trayVisible\": false\n  }\n}"},
        WriteCase{"other_members_kept_and_ordered",
                  R"({"zeta":{"b":[1,{"y":null,"x":"中文 \"q\""}],"a":{}},"appSettings":)"
                  R"({"trayVisible":true},"alpha":[],"Beta":1.5})",
                  "autostart", false,
                  "{\n"
                  "  \"Beta\": 1.5,\n"
                  "  \"alpha\": [],\n"
                  "  \"appSettings\": {\n"
                  "    \"autostart\": false,\n"
                  "    \"trayVisible\": true\n"
                  "  },\n"
                  "  \"zeta\": {\n"
                  "    \"a\": {},\n"
                  "    \"b\": [\n"
                  "      1,\n"
                  "      {\n"
                  "        \"x\": \"中文 \\\"q\\\"\",\n"
                  "        \"y\": null\n"
                  "      }\n"
                  "    ]\n"
                  "  }\n"
                  "}"},
        WriteCase{"replaces_a_value", R"({"appSettings":{"autostart":"yes"}})", "autostart", true,
                  "{\n  \"appSettings\": {\n    \"autostart\": true\n  }\n}"},
        WriteCase{"invalid_json", "{not json", "autoOpenConsole", true,
                  "{\n  \"appSettings\": {\n    \"autoOpenConsole\": true\n  }\n}"},
        WriteCase{"array", R"([{"appSettings":{}}])", "autostart", true,
                  "{\n  \"appSettings\": {\n    \"autostart\": true\n  }\n}"},
        WriteCase{"settings_null", R"({"appSettings":null,"k":0})", "autostart", false,
                  "{\n  \"appSettings\": {\n    \"autostart\": false\n  },\n  \"k\": 0\n}"},
        WriteCase{"settings_number", R"({"appSettings":7})", "trayVisible", true,
                  "{\n  \"appSettings\": {\n    \"trayVisible\": true\n  }\n}"},
        WriteCase{"settings_list", R"({"appSettings":[true]})", "trayVisible", true,
                  "{\n  \"appSettings\": {\n    \"trayVisible\": true\n  }\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteAppSetting, CreatesAPrivateFolderAndFileAndLeavesNoTemporaryFiles) {
  TempFolder scratch;
  // Neither `missing` nor `home` exists, so the first write must make the whole chain of folders;
  // the second finds them in place.
  fs::path home = scratch / "missing/home";
  ASSERT_TRUE(write_app_setting(home, "autostart", false));
  ASSERT_TRUE(write_app_setting(home, "trayVisible", false));
  EXPECT_EQ(file_mode(home / ".corvanta"), 0700);
  EXPECT_EQ(file_mode(user_config_path(home)), 0600);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home / ".corvanta")) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator gives no fixed order, so the names are sorted before the exact comparison. It
  // also settles that the lock file stays behind after a write.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.lock"}));
  EXPECT_EQ(file_mode(home / ".corvanta/config.json.lock"), 0600);
  EXPECT_FALSE(preference_value(home, preference("autostart")));
  EXPECT_FALSE(preference_value(home, preference("trayVisible")));
  EXPECT_TRUE(preference_value(home, preference("autoOpenConsole")));
}

// Renaming a new file onto the link's own path would turn the link into a regular file and leave
// the target with the old text. The change must land in the target, next to the member already
// there.
TEST(WriteAppSetting, FollowsASymbolicLinkInsteadOfReplacingIt) {
  TempFolder home;
  write_file(home / "dotfiles/corvanta.json", R"({"mine":true})");
  fs::create_directories(home / ".corvanta");
  fs::create_symlink(home / "dotfiles/corvanta.json", user_config_path(home.path()));
  ASSERT_TRUE(write_app_setting(home.path(), "autostart", true));
  EXPECT_TRUE(fs::is_symlink(user_config_path(home.path())));
  EXPECT_EQ(Json::parse(read_file(home / "dotfiles/corvanta.json")),
            Json::parse(R"({"appSettings":{"autostart":true},"mine":true})"));
}

TEST(WriteAppSetting, FileSystemErrorsAreReportedAndLoseNothing) {
  TempFolder scratch;
  // HOME is a file: the folder cannot be made.
  write_file(scratch / "home-file", "x");
  auto made = write_app_setting(scratch / "home-file", "autostart", true);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find((scratch / "home-file").string()), std::string::npos);
  EXPECT_EQ(read_file(scratch / "home-file"), "x");

  // config.json is a folder: the rename fails, and nothing is left behind.
  fs::create_directories(user_config_path(scratch / "home") / "inside");
  // A file cannot be renamed over a folder. The subfolder `inside` shows afterwards that the
  // folder was left alone, not removed and made again.
  auto written = write_app_setting(scratch / "home", "autostart", true);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("config.json"), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_directory(user_config_path(scratch / "home") / "inside"));
  // A leftover temporary file fails this check, and so would a config.json.damaged- backup: a
  // folder is not set aside like the cases of DamagedFileTest.
  for (const auto& entry : fs::directory_iterator(scratch / "home/.corvanta")) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "config.json" || name == "config.json.lock") << name;
  }
}

// A change rewrites the whole document, not one key. Two threads starting from the same old text
// would each drop the other's key, so reading, changing and writing must be one locked step. Each
// thread has its own key, which makes a loss visible.
TEST(WriteAppSetting, OverlappingChangesInTheProcessAreNotLost) {
  TempFolder home;
  write_file(user_config_path(home.path()), R"({"keep":"me"})");
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&home, t] {
      for (int i = 0; i < 20; ++i) {
        // Even values of i store true, so the last write of each thread, i = 19, stores false. A
        // failed ASSERT returns from the lambda only, and the other threads go on.
        ASSERT_TRUE(write_app_setting(home.path(), "key" + std::to_string(t), i % 2 == 0));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  Json expected = {{"keep", "me"}, {"appSettings", Json::object()}};
  for (int t = 0; t < 6; ++t) expected["appSettings"]["key" + std::to_string(t)] = false;
  EXPECT_EQ(Json::parse(read_file(user_config_path(home.path()))), expected);
}

TEST(WriteAppSetting, AWriterKilledAtAnyMomentLeavesAValidFile) {
  TempFolder home;
  // A large file makes each write long enough for kills to land inside it.
  Json big = {{"history", Json::array()}};
  // Once indented, an entry takes at most 19 bytes: 13 for the quoted text, then a comma, a
  // newline and four spaces. 20000 entries make about 380,000 bytes, which must stay under the
  // mebibyte beyond which a file counts as damaged, or the history would be set aside.
  for (int i = 0; i < 20000; ++i) big["history"].push_back("entry " + std::to_string(i));
  write_file(user_config_path(home.path()), big.dump());
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(5, 120);
  int kills = 0;
  for (int round = 0; round < 25; ++round) {
    // The timeout is the kill: given just the home folder, the writer keeps going until run ends
    // it after 5 to 120 milliseconds.
    auto outcome = process::run({.program = CORVANTA_TEST_SETTINGS_WRITER,
                                 .args = {home.path().string()},
                                 .timeout = std::chrono::milliseconds(delay_ms(random))});
    ASSERT_TRUE(outcome.started) << outcome.start_error;
    ASSERT_FALSE(outcome.exit_code) << outcome.err;  // it only ends when killed
    if (outcome.signal == SIGKILL) ++kills;
    Json document = Json::parse(read_file(user_config_path(home.path())), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << "round " << round;
    // Each writer's first change removes what earlier kills left; only the last kill's remains.
    ASSERT_LE(leftovers(home.path()).size(), 1u) << "round " << round;
    // A file that had been reset to a fresh document would still parse, so the old content is
    // compared as well.
    ASSERT_EQ(document["history"], big["history"]) << "round " << round;
    if (!document.contains("appSettings")) continue;  // killed before its first write
    ASSERT_TRUE(document["appSettings"].is_object()) << "round " << round;
    for (const Preference& entry : kPreferences) {
      std::string key(entry.key);
      if (document["appSettings"].contains(key)) {
        ASSERT_TRUE(document["appSettings"][key].is_boolean());
      }
    }
  }
  EXPECT_EQ(kills, 25);
  // No later writer cleans up after the last round, so one undisturbed write has to do it.
  ASSERT_TRUE(write_app_setting(home.path(), "autostart", true));
  EXPECT_TRUE(leftovers(home.path()).empty());
}

// Special, oversized and malformed files: each reads as the defaults at once (no hang, no
// endless read), and the next change keeps the old file as a dated backup.
struct DamagedCase {
  const char* name;
  std::function<void(const fs::path& config)> make;
};
void PrintTo(const DamagedCase& c, std::ostream* os) {
  *os << c.name;
}

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

class DamagedFileTest : public ::testing::TestWithParam<DamagedCase> {};

// The write must start from an empty document: the result holds trayVisible alone, even where the
// damaged text contains a readable autostart. The old object must turn up exactly once under a
// config.json.damaged- name.
TEST_P(DamagedFileTest, ReadsAsDefaultsAndIsKeptAsABackup) {
  TempFolder home;
  fs::path config = user_config_path(home.path());
  fs::create_directories(config.parent_path());
  GetParam().make(config);
  // symlink_status looks at the link itself, so `link_to_dev_zero` counts as a link, not a device.
  // Only regular files are read: opening the FIFO would wait for a writer, and /dev/zero has no
  // end.
  const auto before = fs::symlink_status(config).type();
  std::string before_text = before == fs::file_type::regular ? read_file(config) : "";

  for (const Preference& entry : kPreferences) {
    EXPECT_EQ(preference_value(home.path(), entry), entry.default_value) << entry.key;
  }

  ASSERT_TRUE(write_app_setting(home.path(), "trayVisible", false));
  EXPECT_EQ(read_file(config), "{\n  \"appSettings\": {\n    \"trayVisible\": false\n  }\n}");
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(config.parent_path())) {
    if (entry.path().filename().string().starts_with("config.json.damaged-")) {
      backups.push_back(entry.path());
    }
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(fs::symlink_status(backups[0]).type(), before);
  if (before == fs::file_type::regular) {
    EXPECT_EQ(read_file(backups[0]), before_text);
  }
  // The link was moved aside and its target left alone, unlike a link to a good file, which a
  // write follows.
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFileTest,
    ::testing::Values(
        DamagedCase{"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        DamagedCase{"link_to_dev_zero",
                    [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        DamagedCase{"over_a_mebibyte",
                    [](const fs::path& p) {
                      // The padding alone is 1 << 20 = 1,048,576 bytes, so the text around it
                      // pushes the file past one mebibyte. The JSON is valid; its size rules it
                      // out.
                      write_file(p, R"({"appSettings":{"autostart":false},"pad":")" +
                                        std::string(1 << 20, 'x') + "\"}");
                    }},
        DamagedCase{"nested_ten_thousand_deep",
                    [](const fs::path& p) {
                      write_file(
                          p, R"({"appSettings":{"autostart":false},"x":)" + nested(10000) + "}");
                    }},
        DamagedCase{"nul_then_garbage",
                    [](const fs::path& p) {
                      // This puts a real zero byte into the file. A reader that took the text as a
                      // C string would stop there and accept the valid object before it.
                      write_file(p, std::string(R"({"appSettings":{"autostart":false}})") +
                                        std::string(1, '\0') + " garbage");
                    }},
        DamagedCase{"not_json", [](const fs::path& p) { write_file(p, "{\"mine\": tru"); }},
        DamagedCase{"an_array",
                    [](const fs::path& p) { write_file(p, "[\"not\", \"an object\"]"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteAppSetting, NestingUpToTheLimitIsKept) {
  TempFolder home;
  // The enclosing object is a level too, so this reaches the limit exactly: with a limit of 3, the
  // arrays would be "[[]]" inside the object.
  std::string deep = nested(kMaxJsonDepth - 1);
  write_file(user_config_path(home.path()), R"({"deep":)" + deep + "}");
  ASSERT_TRUE(write_app_setting(home.path(), "autostart", false));
  Json document = Json::parse(read_file(user_config_path(home.path())));
  EXPECT_EQ(document["deep"].dump(), deep);
  EXPECT_FALSE(preference_value(home.path(), preference("autostart")));
}

TEST(WriteAppSetting, OnlyThisProgramsOwnLeftoversAreRemoved) {
  TempFolder home;
  fs::path folder = home / ".corvanta";
  // A name of ours is `.config.json.` plus six letters or digits. The others miss by one thing
  // each: five characters, seven, another base name, no leading dot, a hyphen.
  const std::vector<std::string> ours = {".config.json.Ab12Cd", ".config.json.zzzzzz"};
  const std::vector<std::string> others = {".config.json.Ab12C", ".config.json.Ab12Cd7",
                                           ".other.json.Ab12Cd", "config.json.Ab12Cd",
                                           ".config.json.Ab-2Cd"};
  for (const auto& name : ours) write_file(folder / name, "partial");
  for (const auto& name : others) write_file(folder / name, "not ours");
  ASSERT_TRUE(write_app_setting(home.path(), "autostart", true));
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

// The writers are separate processes, so a lock held in memory could not keep them apart; the
// exclusion has to work through the file system.
TEST(WriteAppSetting, TwoProcessesChangingDifferentPreferencesLoseNothing) {
  for (int round = 0; round < 5; ++round) {
    TempFolder home;
    std::vector<std::thread> runs;
    // Sized before the threads start, so each one fills its own element and nothing is moved
    // meanwhile.
    std::vector<process::Outcome> outcomes(2);
    for (int i = 0; i < 2; ++i) {
      runs.emplace_back([&, i] {
        outcomes[i] =
            process::run({.program = CORVANTA_TEST_SETTINGS_WRITER,
                          .args = {home.path().string(), std::string(kPreferences[i].key), "200"},
                          .timeout = std::chrono::seconds(60)});
      });
    }
    for (auto& run : runs) run.join();
    for (const auto& outcome : outcomes) ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    // Each ended on false; a lost change would leave the other's last true behind.
    EXPECT_FALSE(preference_value(home.path(), kPreferences[0])) << "round " << round;
    EXPECT_FALSE(preference_value(home.path(), kPreferences[1])) << "round " << round;
  }
}

}  // namespace
}  // namespace corvanta
