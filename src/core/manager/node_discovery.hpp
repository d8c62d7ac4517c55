#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::manager {

inline constexpr std::string_view kNodeDownloadSite = "https://nodejs.org/zh-cn/download";
inline constexpr std::uint64_t kMinimumNodeMajor = 22;
// A Node.js that never answers must not hold a worker forever.
inline constexpr std::chrono::milliseconds kProbeBound{10000};

// Runs `executable -p process.versions.node` and reads the major version; nothing when it
// cannot start, fails, prints something else, or is still running at the bound.
std::optional<std::uint64_t> node_major(const std::filesystem::path& executable,
                                        std::chrono::milliseconds bound = kProbeBound);

// The executables of nvm's installed versions under `home`, newest first.
std::vector<std::filesystem::path> nvm_nodes(const std::filesystem::path& home);
std::vector<std::filesystem::path> nvm_nodes();

// The entries of a search path, in order; an empty entry is the empty path.
std::vector<std::filesystem::path> split_path_list(std::string_view list);

// Where Node.js is looked for. from_environment() reads the process's environment; tests fill
// the fields themselves.
struct NodeSearch {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::string> corvanta_node;  // CORVANTA_NODE
  std::optional<std::string> path;           // PATH
  std::vector<std::filesystem::path> fixed_locations;
  std::filesystem::path home;
  std::chrono::milliseconds probe_bound = kProbeBound;

  static NodeSearch from_environment(std::optional<std::filesystem::path> resource_dir);
};

// Existing regular files, in search order, each path once.
std::vector<std::filesystem::path> node_candidates(const NodeSearch& search);

// The bundled runtime when shipped, else the first candidate of major version 22 or newer, else
// the text that tells the user what to install.
std::expected<std::filesystem::path, std::string> choose_node(const NodeSearch& search);

}  // namespace corvanta::manager
