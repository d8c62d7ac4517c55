#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Who is on the other end of a loopback connection. A secret (the daemon's token, an account's
// access token or password) goes to a loopback port only when the program listening there is
// the one it belongs to: any local user can bind a free port while the real service is down.
namespace corvanta::daemon {

// Where the kernel's socket tables and the processes are read; tests point it elsewhere.
struct ProcView {
  std::filesystem::path root = "/proc";
};

// The owner of the server side of the TCP connection from loopback port `local_port` to
// loopback port `remote_port`: the uid of whoever opened the listening socket it was accepted
// from (the kernel copies it to every accepted socket). Absent when no such entry exists.
std::optional<uid_t> server_side_owner(std::uint16_t remote_port, std::uint16_t local_port,
                                       const ProcView& proc = {});

// The arguments of the processes readable to the caller that hold the socket listening on
// loopback port `port` owned by `owner`.
std::vector<std::vector<std::string>> listener_commands(std::uint16_t port, uid_t owner,
                                                        const ProcView& proc = {});

// Whose listener a secret may go to: root's, the system service's, or one of the caller's own
// processes whose command names `program` (a path suffix such as "daemon/engine.js").
struct TrustedListener {
  std::optional<uid_t> service_uid;  // absent when the system user does not exist here
  uid_t own_uid = 0;
  std::string_view program;
  std::string_view name;  // what the refusal calls the expected program
};

// nullopt when the listener on `remote_port`, reached from `local_port`, may receive the secret;
// otherwise the reason, in the words the page shows.
std::optional<std::string> refuse_listener(std::uint16_t remote_port, std::uint16_t local_port,
                                           const TrustedListener& trusted,
                                           const ProcView& proc = {});

// The decision alone, for a listener whose owner (absent: not found) and holders are known.
std::optional<std::string> judge_listener(std::optional<uid_t> owner,
                                          const std::vector<std::vector<std::string>>& holders,
                                          const TrustedListener& trusted);

// Opens a connection to loopback port `port` (::1 when `ipv6`, else 127.0.0.1) and judges its
// listener, sending nothing: true when a trusted listener answered, false when none listens,
// the refusal otherwise.
std::expected<bool, std::string> check_loopback_port(bool ipv6, std::uint16_t port,
                                                     const TrustedListener& trusted);

// The system user the installed daemon runs as, when it exists.
std::optional<uid_t> service_user_uid();

}  // namespace corvanta::daemon
