#pragma once

#include <chrono>
#include <string_view>

#include "bridge/command.hpp"
#include "daemon/client.hpp"

// The bodies of the daemon commands: each is one request with a fixed method, path, body
// shape and time limit, whose answer passes through unchanged.
namespace corvanta::daemon {

enum class BodyShape {
  None,         // nothing after the headers
  AccessToken,  // {"accessToken"}
  Mount,        // {"externalPort", "localPort", "name"}, externalPort null when none
  Unmount,      // {"localPort"}
};

struct Request {
  std::string_view method;
  std::string_view path;
  std::chrono::seconds time_limit;
  BodyShape body = BodyShape::None;
};

using std::chrono_literals::operator""s;
inline constexpr Request kStatus{"GET", "/status", 15s};
inline constexpr Request kDoctor{"GET", "/doctor", 45s};
inline constexpr Request kConnect{"POST", "/connect", 150s};
inline constexpr Request kDisconnect{"POST", "/disconnect", 30s};
inline constexpr Request kBindAuth{"POST", "/bind-auth", 45s, BodyShape::AccessToken};
inline constexpr Request kServices{"GET", "/services", 10s};
inline constexpr Request kDiscover{"GET", "/services/discover", 15s};
inline constexpr Request kMount{"POST", "/services/mount", 15s, BodyShape::Mount};
inline constexpr Request kUnmount{"POST", "/services/unmount", 15s, BodyShape::Unmount};
inline constexpr Request kTccWarmup{"POST", "/tcc-warmup", 30s};

// The body a request sends for the decoded arguments, or nothing.
std::optional<Json> body_for(BodyShape shape, const Args& args);

// A command body that sends `request` to the daemon at `endpoint`.
CommandBody request_body(const Request& request, const Endpoint& endpoint);

}  // namespace corvanta::daemon
