/*
 * Finds the Node.js executable that runs the manager script. A NodeSearch gathers the places to
 * look, node_candidates turns it into an ordered list of existing files, and choose_node starts
 * them one after another until one reports a new enough version. A bundled runtime skips all of
 * this. Probe answers are kept in one map for the whole process, guarded by a mutex, so repeated
 * calls on unchanged files start no process.
 */
#include "manager/node_discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "manager/text.hpp"

namespace corvanta::manager {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Keeps unset apart from empty: an empty PATH still splits into one empty entry, which makes
// "node" in the current folder a candidate, while an unset one adds nothing.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

struct NvmEntry {
  std::uint64_t major, minor, patch;
  fs::path executable;
};

// Takes a folder only when it holds bin/node and is named "v" plus three numbers: v22.11.0 passes,
// v22.11 and v22.11.0-rc.1 do not, nor does a name without the "v".
std::optional<NvmEntry> nvm_entry(const fs::directory_entry& entry) {
  fs::path executable = entry.path() / "bin" / "node";
  if (!is_file(executable)) return std::nullopt;
  std::string name = utf8::decode_lossy(entry.path().filename().string());
  if (!name.starts_with('v')) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(1);
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    // Only the third number may lack a dot after it; substr with npos then takes the rest of the
    // name.
    if (dot == std::string_view::npos && i < 2) return std::nullopt;
    auto number = parse_u64(rest.substr(0, dot));
    if (!number) return std::nullopt;
    parts[i] = *number;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return NvmEntry{parts[0], parts[1], parts[2], std::move(executable)};
}

// What makes a probe's answer still true: the file that would run is the same one, unchanged.
struct FileIdentity {
  std::string path;
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modified_ns;
  // The change time also moves when a file is rewritten and its size and modification time are set
  // back, so such a replacement is probed again.
  std::int64_t changed_ns;
  // Gives the ordering that std::map needs for its keys; a difference in one field makes another
  // key.
  auto operator<=>(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& executable) {
  struct stat info {};
  // stat follows symbolic links, so a link pointed at another version gets a new identity although
  // its path is the same. On failure there is no identity, and the probe runs without being
  // remembered.
  if (::stat(executable.c_str(), &info) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{executable.string(), info.st_dev,      info.st_ino,
                      info.st_size,        ns(info.st_mtim), ns(info.st_ctim)};
}

// The candidate list is rebuilt on every run, so a Node.js installed, removed or replaced is
// seen at once; only the answer of an unchanged file is remembered, to spare a process start.
std::optional<std::uint64_t> probed_major(const fs::path& executable,
                                          std::chrono::milliseconds bound) {
  // The lock covers the map only, never the probe, so a slow Node.js does not block lookups of
  // others. Two threads may therefore probe the same file at once; both then store their answer
  // under the same key.
  static std::mutex mutex;
  static std::map<FileIdentity, std::uint64_t> answers;
  // Taken before the probe: if the file is replaced meanwhile, the answer is filed under the old
  // identity and the new file is asked on the next call.
  auto identity = identity_of(executable);
  if (identity) {
    std::lock_guard lock(mutex);
    if (auto it = answers.find(*identity); it != answers.end()) return it->second;
  }
  auto major = node_major(executable, bound);
  // A probe that timed out or could not start says nothing lasting about the file.
  if (identity && major) {
    std::lock_guard lock(mutex);
    answers[*identity] = *major;
  }
  return major;
}

std::string version_text(const std::optional<std::uint64_t>& major) {
  return major ? "v" + std::to_string(*major) : "无法执行";
}

}  // namespace

std::optional<std::uint64_t> node_major(const fs::path& executable,
                                        std::chrono::milliseconds bound) {
  auto outcome = process::run(
      {.program = executable.string(), .args = {"-p", "process.versions.node"}, .timeout = bound});
  if (!outcome.succeeded()) return std::nullopt;
  std::string text = utf8::decode_lossy(outcome.out);
  std::string_view trimmed = utf8::trim(text);
  // An output of "22.11.0" and a newline is trimmed and cut at the first dot, giving 22. Without a
  // dot the whole text must be a number.
  return parse_u64(trimmed.substr(0, trimmed.find('.')));
}

std::vector<fs::path> nvm_nodes(const fs::path& home) {
  std::vector<NvmEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(home / ".nvm" / "versions" / "node", ec);
  // No nvm folder is the ordinary case of nvm not being installed, hence an empty list and no
  // error.
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto entry = nvm_entry(*it)) entries.push_back(std::move(*entry));
  }
  // Compares numbers, not names: v22.10.0 comes before v22.9.0, which a text sort would reverse.
  std::stable_sort(entries.begin(), entries.end(), [](const NvmEntry& a, const NvmEntry& b) {
    return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
  });
  std::vector<fs::path> result;
  for (auto& entry : entries) result.push_back(std::move(entry.executable));
  return result;
}

std::vector<fs::path> nvm_nodes() {
  return nvm_nodes(home_folder());
}

std::vector<fs::path> split_path_list(std::string_view list) {
  std::vector<fs::path> result;
  for (;;) {
    // "/a::/b" gives "/a", the empty path and "/b"; the last piece is added before the return, so
    // even an empty list yields one entry.
    std::size_t colon = list.find(':');
    result.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return result;
    list.remove_prefix(colon + 1);
  }
}

NodeSearch NodeSearch::from_environment(std::optional<fs::path> resource_dir) {
  return NodeSearch{
      .resource_dir = std::move(resource_dir),
      .corvanta_node = environment_value("CORVANTA_NODE"),
      .path = environment_value("PATH"),
      .fixed_locations = {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"},
      .home = home_folder(),
  };
}

std::vector<fs::path> node_candidates(const NodeSearch& search) {
  std::vector<fs::path> list;
  auto consider = [&list](const fs::path& path) {
    // Duplicates are told by path alone, so two links to one executable both stay. The linear
    // search keeps the order, which decides which version wins.
    if (is_file(path) && std::find(list.begin(), list.end(), path) == list.end()) {
      list.push_back(path);
    }
  };
  // Comes first but gets no exemption: choose_node still checks its version and moves on when it
  // is too old.
  if (search.corvanta_node) consider(*search.corvanta_node);
  if (search.path) {
    for (const auto& folder : split_path_list(*search.path)) consider(folder / "node");
  }
  for (const auto& location : search.fixed_locations) consider(location);
  for (const auto& executable : nvm_nodes(search.home)) consider(executable);
  return list;
}

std::expected<fs::path, std::string> choose_node(const NodeSearch& search) {
  if (search.resource_dir) {
    // Returned without a probe, so its version is not checked here.
    fs::path bundled = *search.resource_dir / "runtime" / "bin" / "node";
    if (is_file(bundled)) return bundled;
  }
  const std::string install = "需要安装 Node.js ≥ 22（" + std::string(kNodeDownloadSite) + "）";
  auto candidates = node_candidates(search);
  // Stops at the first match, so later candidates are not started. With versions 18, 22 and 24 in
  // that order, the 22 is chosen.
  for (const auto& candidate : candidates) {
    auto major = probed_major(candidate, search.probe_bound);
    if (major && *major >= kMinimumNodeMajor) return candidate;
  }
  if (candidates.empty()) return std::unexpected("找不到 Node.js：" + install);
  const fs::path& first = candidates.front();
  // Names only the first candidate, the one that search order prefers. Its version comes from the
  // remembered answers if it gave one; otherwise it is started once more, for at most probe_bound,
  // and shown as not executable if that fails too.
  return std::unexpected("Node.js 版本不符合要求（" + first.string() + "：" +
                         version_text(probed_major(first, search.probe_bound)) + "）：" + install);
}

}  // namespace corvanta::manager
