#pragma once

// What many core suites need around the code under test: scratch folders and files, a changed
// environment, a stand-in Node.js, and runs of corvantactl.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace corvanta::testing {

namespace fs = std::filesystem;

inline const fs::path kTestNode = CORVANTA_TEST_NODE;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "corvanta-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content, int mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline int file_mode(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return static_cast<int>(info.st_mode & 07777);
}

// A shell script that stands in for Node.js: it answers the version probe with `version_output`
// and `exit_code`, and runs anything else with the real Node.js. Each probe is noted in `log`.
inline fs::path fake_node(const fs::path& folder, const std::string& version_output,
                          int exit_code = 0, const std::optional<fs::path>& log = {}) {
  fs::path node = folder / "node";
  std::ostringstream script;
  script << "#!/bin/sh\n"
         << "if [ \"$1\" = -p ] && [ \"$2\" = process.versions.node ]; then\n";
  if (log) script << "  echo \"$0\" >> '" << log->string() << "'\n";
  script << "  printf '%s' '" << version_output << "'\n"
         << "  exit " << exit_code << "\n"
         << "fi\n"
         << "exec '" << kTestNode.string() << "' \"$@\"\n";
  write_file(node, script.str(), 0755);
  return node;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

struct CliResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs corvantactl with the given arguments; `environment` replaces or (with nullopt) removes
// variables of the test's own environment.
inline CliResult run_cli(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& environment) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!environment.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : environment) {
    if (value) env.push_back(name + "=" + *value);
  }
  auto outcome = process::run({.program = CORVANTA_TEST_CLI,
                               .args = args,
                               .environment = env,
                               .timeout = std::chrono::seconds(60)});
  return {outcome.exit_code.value_or(-1), outcome.out, outcome.err};
}

}  // namespace corvanta::testing
