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

// How much one answer may hold before the call fails: its length, and its number of JSON values
// (see parse_json). Every daemon command has its own, next to its time limit.
struct AnswerBounds {
  std::size_t max_bytes = 1u << 20;
  std::size_t max_values = kDefaultMaxJsonValues;
};

// Where the daemon is reached. The program always uses the fixed values; tests point it at an
// in-process server and a token file of their own.
struct Endpoint {
  std::string base_url{kBaseUrl};
  std::filesystem::path production_token_file{kProductionTokenFile};
  // The token goes only to a listener of root, of the service user, or of one of the caller's
  // own processes whose command names this program (see listener.hpp).
  std::string listener_program{"daemon/engine.js"};
};

// The per-user token file: HOME (or "/" when unset), ".corvanta", "api-token".
std::filesystem::path user_token_file();

// The token from the first of the two files that holds one; read again on every call so that a
// reinstalled daemon's new token is picked up at once.
std::optional<std::string> discover_token(const Endpoint& endpoint);

// One blocking call to the daemon: the answer's JSON value, or the error text the page shows.
// The time limit covers the whole call, from reading the token to the parsed value; an answer
// past its bounds fails as soon as that is known. Absent body: nothing is sent after the headers.
CommandResult request(const Endpoint& endpoint, const std::string& method, const std::string& path,
                      const std::optional<Json>& body, std::chrono::milliseconds time_limit,
                      const AnswerBounds& bounds = {});

// What a whole answer with a status line becomes: the JSON value below status 400, else the
// failure text with the answer's own explanation (or a sentence saying it gave none).
CommandResult read_answer(long status, std::string_view body, const AnswerBounds& bounds = {});

inline CommandResult request(const std::string& method, const std::string& path,
                             const std::optional<Json>& body, std::chrono::milliseconds time_limit,
                             const AnswerBounds& bounds = {}) {
  return request(Endpoint{}, method, path, body, time_limit, bounds);
}

}  // namespace corvanta::daemon
