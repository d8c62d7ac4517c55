#pragma once

#include <array>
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
  AnswerBounds answer;
  BodyShape body = BodyShape::None;
};

using std::chrono_literals::operator""s;
inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

// Every daemon command's request, time limit and answer bounds in one table. A status, a
// service list or a diagnostics report is a few kilobytes with a few hundred values; the caps
// leave a hundredfold room and keep parsing the largest allowed answer to milliseconds and a few
// MiB. Calls that only acknowledge an action answer a small object.
inline constexpr Request kStatus{"GET", "/status", 15s, {1 * MiB, 65536}};
inline constexpr Request kDoctor{"GET", "/doctor", 45s, {2 * MiB, 65536}};
inline constexpr Request kConnect{"POST", "/connect", 150s, {256 * KiB, 4096}};
inline constexpr Request kDisconnect{"POST", "/disconnect", 30s, {256 * KiB, 4096}};
inline constexpr Request kBindAuth{
    "POST", "/bind-auth", 45s, {256 * KiB, 4096}, BodyShape::AccessToken};
inline constexpr Request kServices{"GET", "/services", 10s, {1 * MiB, 65536}};
inline constexpr Request kDiscover{"GET", "/services/discover", 15s, {1 * MiB, 65536}};
inline constexpr Request kMount{
    "POST", "/services/mount", 15s, {256 * KiB, 4096}, BodyShape::Mount};
inline constexpr Request kUnmount{
    "POST", "/services/unmount", 15s, {256 * KiB, 4096}, BodyShape::Unmount};
inline constexpr Request kTccWarmup{"POST", "/tcc-warmup", 30s, {256 * KiB, 4096}};

// Every daemon command of the command table: the name the page calls, and its request. The
// table, the contract the page and the tests read, and the tests follow this list.
struct DaemonCommand {
  std::string_view name;
  const Request* request;
};
inline constexpr std::array kCommands{
    DaemonCommand{"daemon_status", &kStatus},
    DaemonCommand{"daemon_connect", &kConnect},
    DaemonCommand{"daemon_disconnect", &kDisconnect},
    DaemonCommand{"daemon_tcc_warmup", &kTccWarmup},
    DaemonCommand{"daemon_bind_auth", &kBindAuth},
    DaemonCommand{"daemon_doctor", &kDoctor},
    DaemonCommand{"daemon_services", &kServices},
    DaemonCommand{"daemon_services_discover", &kDiscover},
    DaemonCommand{"daemon_service_mount", &kMount},
    DaemonCommand{"daemon_service_unmount", &kUnmount},
};

// The request of a daemon command, or nullptr.
constexpr const Request* find_request(std::string_view command) {
  for (const DaemonCommand& entry : kCommands) {
    if (entry.name == command) return entry.request;
  }
  return nullptr;
}

// The arguments a body shape is made from, in decoding order.
std::vector<ArgDef> arguments_for(BodyShape shape);

// The body a request sends for the decoded arguments, or nothing.
std::optional<Json> body_for(BodyShape shape, const Args& args);

// A command body that sends `request` to the daemon at `endpoint`.
CommandBody request_body(const Request& request, const Endpoint& endpoint);

}  // namespace corvanta::daemon
