#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "product.hpp"

namespace corvanta::daemon {

inline constexpr std::string_view kBaseUrl = product::kDaemonBaseUrl;
inline constexpr std::string_view kProductionTokenFile = product::kProductionTokenFile;

inline constexpr const char* kNoTokenText =
    "读不到 daemon API token（生产安装路径与 ~/.corvanta/api-token 都不可用）：请先安装并启动 "
    "corvanta-daemon";

// Where the daemon is reached. The program always uses the fixed values; tests point it at an
// in-process server and a token file of their own.
struct Endpoint {
  std::string base_url{kBaseUrl};
  std::filesystem::path production_token_file{kProductionTokenFile};
};

// The per-user token file: HOME (or "/" when unset), ".corvanta", "api-token".
std::filesystem::path user_token_file();

// The token from the first of the two files that holds one; read again on every call so that a
// reinstalled daemon's new token is picked up at once.
std::optional<std::string> discover_token(const Endpoint& endpoint);

// One blocking call to the daemon under an overall time limit: the answer's JSON value, or the
// error text the page shows. Absent body: nothing is sent after the headers.
CommandResult request(const Endpoint& endpoint, const std::string& method, const std::string& path,
                      const std::optional<Json>& body, std::chrono::milliseconds time_limit);

// What a whole answer with a status line becomes: the JSON value below status 400, else the
// failure text with the answer's own explanation.
CommandResult read_answer(long status, std::string_view body);

inline CommandResult request(const std::string& method, const std::string& path,
                             const std::optional<Json>& body,
                             std::chrono::milliseconds time_limit) {
  return request(Endpoint{}, method, path, body, time_limit);
}

}  // namespace corvanta::daemon
