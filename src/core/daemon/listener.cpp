#include "daemon/listener.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "product.hpp"

namespace corvanta::daemon {

namespace {

namespace fs = std::filesystem;

// One row of /proc/net/tcp or tcp6, the parts that matter here.
struct SocketRow {
  std::string local_address;
  std::uint16_t local_port = 0;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  bool listening = false;
  uid_t uid = 0;
  std::string inode;
};

// 127.0.0.1 as the kernel prints it, in IPv4 and in IPv4-mapped IPv6 form (host byte order on
// little-endian machines, which is what /proc shows).
bool is_loopback_v4(std::string_view address) {
  return address == "0100007F" || address == "0000000000000000FFFF00000100007F";
}
// ::1, and 127.0.0.1 in either form.
bool is_loopback(std::string_view address) {
  return is_loopback_v4(address) || address == "00000000000000000000000001000000";
}
bool is_any(std::string_view address) {
  return address.find_first_not_of('0') == std::string_view::npos;
}

bool split_endpoint(std::string_view text, std::string& address, std::uint16_t& port) {
  auto colon = text.find(':');
  if (colon == text.npos) return false;
  address = std::string(text.substr(0, colon));
  auto digits = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 0xffff) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::optional<SocketRow> parse_row(const std::string& line) {
  std::istringstream in(line);
  std::array<std::string, 10> field;
  for (auto& f : field) {
    if (!(in >> f)) return std::nullopt;
  }
  SocketRow row;
  if (!split_endpoint(field[1], row.local_address, row.local_port) ||
      !split_endpoint(field[2], row.remote_address, row.remote_port)) {
    return std::nullopt;
  }
  row.listening = field[3] == "0A";
  unsigned long uid = 0;
  auto [end, ec] = std::from_chars(field[7].data(), field[7].data() + field[7].size(), uid);
  if (ec != std::errc() || end != field[7].data() + field[7].size()) return std::nullopt;
  row.uid = static_cast<uid_t>(uid);
  row.inode = field[9];
  return row;
}

template <typename Visit>
void each_row(const ProcView& proc, Visit visit) {
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc.root / table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      if (auto row = parse_row(line)) {
        if (visit(*row)) return;
      }
    }
  }
}

std::vector<std::string> command_of(const fs::path& process_dir) {
  // A command line is a few hundred bytes; the cap only keeps a pathological one out.
  auto text = files::read_regular_file(process_dir / "cmdline", 64 * 1024);
  std::vector<std::string> args;
  if (!text) return args;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == rest.npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

bool ends_with_path(std::string_view arg, std::string_view suffix) {
  if (!arg.ends_with(suffix)) return false;
  return arg.size() == suffix.size() || arg[arg.size() - suffix.size() - 1] == '/';
}

std::string user_text(uid_t uid) {
  std::string name;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    name = found->pw_name;
  }
  std::string id = "uid " + std::to_string(uid);
  return name.empty() ? id : name + "（" + id + "）";
}

// Asks the kernel for the one socket whose local end is loopback `server_port` and whose remote
// end is loopback `client_port`, in `family`. Reading /proc/net/tcp walks every TCP socket of
// the machine (about 10 ms on a large host, for each daemon poll); this is a hash lookup.
// Outer nullopt: the kernel did not answer (no sock_diag here); inner nullopt: no such socket.
std::optional<std::optional<uid_t>> diag_owner(int family, std::uint16_t server_port,
                                               std::uint16_t client_port) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(server_port);
  request.body.id.idiag_dport = htons(client_port);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (family == AF_INET) {
    request.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    request.body.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  } else {
    std::memcpy(request.body.id.idiag_src, &in6addr_loopback, sizeof in6addr_loopback);
    std::memcpy(request.body.id.idiag_dst, &in6addr_loopback, sizeof in6addr_loopback);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::optional<uid_t>> answer;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && NLMSG_OK(reply, static_cast<unsigned>(n)) &&
        reply->nlmsg_seq == 1) {
      if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(reply));
        // The lookup falls back to the port's listener when no connection matches; only the
        // accepted side of this very connection counts.
        if (found->idiag_state == TCP_LISTEN) {
          answer.emplace(std::nullopt);
        } else {
          answer.emplace(found->idiag_uid);
        }
      } else if (reply->nlmsg_type == NLMSG_ERROR &&
                 reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                 static_cast<nlmsgerr*>(NLMSG_DATA(reply))->error == -ENOENT) {
        answer.emplace(std::nullopt);
      }
    }
  }
  close(fd);
  return answer;
}

}  // namespace

std::optional<uid_t> server_side_owner(std::uint16_t remote_port, std::uint16_t local_port,
                                       const ProcView& proc) {
  // The live kernel is asked directly; the tables stay for a kernel without sock_diag and for
  // a given root.
  if (proc.root == ProcView{}.root) {
    auto v4 = diag_owner(AF_INET, remote_port, local_port);
    if (v4 && *v4) return *v4;
    auto v6 = diag_owner(AF_INET6, remote_port, local_port);
    if (v6 && *v6) return *v6;
    if (v4 && v6) return std::nullopt;
  }
  std::optional<uid_t> owner;
  each_row(proc, [&](const SocketRow& row) {
    if (row.listening || row.local_port != remote_port || row.remote_port != local_port ||
        !is_loopback(row.local_address) || !is_loopback(row.remote_address)) {
      return false;
    }
    owner = row.uid;
    return true;
  });
  return owner;
}

std::vector<std::vector<std::string>> listener_commands(std::uint16_t port, uid_t owner,
                                                        const ProcView& proc) {
  std::vector<std::string> inodes;
  each_row(proc, [&](const SocketRow& row) {
    if (row.listening && row.local_port == port && row.uid == owner &&
        (is_loopback(row.local_address) || is_any(row.local_address))) {
      inodes.push_back("socket:[" + row.inode + "]");
    }
    return false;
  });
  std::vector<std::vector<std::string>> commands;
  if (inodes.empty()) return commands;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc.root, ec)) {
    const std::string name = entry.path().filename().native();
    if (name.find_first_not_of("0123456789") != name.npos) continue;
    std::error_code fd_ec;
    // Only the caller's own processes (and all, for root) let their descriptors be read.
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      auto target = fs::read_symlink(fd.path(), link_ec).native();
      if (link_ec) continue;
      if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
        commands.push_back(command_of(entry.path()));
        break;
      }
    }
  }
  return commands;
}

std::optional<std::string> judge_listener(std::optional<uid_t> owner,
                                          const std::vector<std::vector<std::string>>& holders,
                                          const TrustedListener& trusted) {
  if (!owner) return "找不到该端口上监听的程序，未发送凭据";
  // Root could read every secret anyway; the service user is the installed daemon.
  if (*owner == 0 || *owner == trusted.service_uid) return std::nullopt;
  if (*owner == trusted.own_uid) {
    for (const auto& args : holders) {
      for (const auto& arg : args) {
        if (ends_with_path(arg, trusted.program)) return std::nullopt;
      }
    }
    return "该端口上监听的是你自己的另一个程序，不是 " + std::string(trusted.name) + "，未发送凭据";
  }
  return "该端口被用户 " + user_text(*owner) + " 的程序占用，不是 " + std::string(trusted.name) +
         "，未发送凭据";
}

std::optional<std::string> refuse_listener(std::uint16_t remote_port, std::uint16_t local_port,
                                           const TrustedListener& trusted, const ProcView& proc) {
  auto owner = server_side_owner(remote_port, local_port, proc);
  std::vector<std::vector<std::string>> holders;
  // The process is looked at only where the owner alone does not decide.
  if (owner && *owner == trusted.own_uid && *owner != 0 && *owner != trusted.service_uid) {
    holders = listener_commands(remote_port, *owner, proc);
  }
  return judge_listener(owner, holders, trusted);
}

std::expected<bool, std::string> check_loopback_port(bool ipv6, std::uint16_t port,
                                                     const TrustedListener& trusted) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("无法创建套接字：") + std::strerror(errno));
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    length = sizeof a;
  }
  // A loopback connect is answered at once: accepted, or refused when nobody listens.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return false;
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length);
  std::uint16_t local_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(local).sin_port);
  auto refusal = refuse_listener(port, local_port, trusted);
  close(fd);
  if (refusal) return std::unexpected(*refusal);
  return true;
}

std::optional<uid_t> service_user_uid() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  std::string name(product::kDaemonServiceUser);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

}  // namespace corvanta::daemon
