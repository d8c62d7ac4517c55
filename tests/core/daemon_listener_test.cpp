/*
 * Checks how a client decides, before sending a secret, whether the process behind a loopback port
 * may receive it. The decision is tested in layers: the pure judgement on given owners and command
 * lines, the parsing of socket tables in a made-up /proc, and then real connections to a child
 * process listening under another uid. That child reports every byte it was sent, so the tests can
 * show that a refused listener received nothing. The same is then checked for the account service,
 * which must be on loopback and run by an accepted program. Tests that switch the child's uid need
 * root and are skipped otherwise.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "daemon/account_check.hpp"
#include "daemon/client.hpp"
#include "daemon/listener.hpp"
#include "daemon_test_support.hpp"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// The squatter runs under this uid, and the tests look for "uid 65534" in the refusal texts, so
// the two must change together.
constexpr uid_t kNobody = 65534;

// --- The decision --------------------------------------------------------------------------

struct JudgeCase {
  // Inputs and expected outcome of one judgement. An empty owner means no listener was found; each
  // element of holders is the argument list of one process that has the socket open.
  const char* name;
  std::optional<uid_t> owner;
  std::vector<std::vector<std::string>> holders;
  bool trusted;
};

class ListenerJudgement : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(ListenerJudgement, TrustsOnlyRootTheServiceAndTheOwnDaemon) {
  const auto& c = GetParam();
  daemon::TrustedListener trusted{
      .service_uid = 990, .own_uid = 1000, .program = "daemon/engine.js", .name = "daemon"};
  // The result is a refusal text, so an empty optional means the listener is trusted.
  auto refusal = daemon::judge_listener(c.owner, c.holders, trusted);
  EXPECT_EQ(!refusal.has_value(), c.trusted) << refusal.value_or("");
  if (refusal) {
    // Each refusal has to end by telling the user that no credentials were sent.
    EXPECT_TRUE(refusal->ends_with("未发送凭据")) << *refusal;
  }
}

const std::vector<std::string> kDaemonArgs = {"/usr/bin/node", "/opt/c/daemon/engine.js"};

// Root and the service uid pass on the owner alone, even with no holders. For the caller's own uid
// the program decides, and it must match at a path boundary: "/tmp/evildaemon/engine.js" ends with
// the characters of "daemon/engine.js" but in a differently named folder. An own-uid socket with
// no readable holder is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerJudgement,
    ::testing::Values(
        JudgeCase{"NoListenerFound", std::nullopt, {}, false}, JudgeCase{"Root", 0u, {}, true},
        JudgeCase{"ServiceUser", 990u, {}, true},
        JudgeCase{"OwnDaemon", 1000u, {kDaemonArgs}, true},
        JudgeCase{"OwnDaemonRelative", 1000u, {{"node", "daemon/engine.js"}}, true},
        JudgeCase{"OwnOtherProgram", 1000u, {{"python3", "-m", "http.server"}}, false},
        JudgeCase{"OwnNameOnlyLooksAlike", 1000u, {{"node", "/tmp/evildaemon/engine.js"}}, false},
        JudgeCase{"OwnHolderUnreadable", 1000u, {}, false},
        // Another user's process may run the very same script: its owner decides.
        JudgeCase{"OtherUserRunningTheDaemon", 1001u, {kDaemonArgs}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Reading the kernel's tables -------------------------------------------------------------

// A /proc of its own: socket tables and one process holding the listener.
class FakeProc : public ::testing::Test {
 protected:
  // Process 4242 holds the listener's inode 5551, while 77 holds an unrelated socket and must not
  // be reported.
  void SetUp() override {
    fs::create_directories(root.path() / "net");
    fs::create_directories(root.path() / "4242" / "fd");
    fs::create_directories(root.path() / "77" / "fd");
    const char* heading =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    // Port 0x4E20 = 20000: a listener, its accepted connection from 0xC350 = 50000, and the
    // client's own end of it (which must not be taken for the server's).
    std::ofstream(root.path() / "net" / "tcp")
        << heading
        << "   0: 0100007F:4E20 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
           "0 5551 1 0 100 0 0 10 0\n"
        << "   1: 0100007F:4E20 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000 "
           "0 0 1 0 20 4 30 10 -1\n"
        << "   2: 0100007F:C350 0100007F:4E20 01 00000000:00000000 00:00000000 00000000  2000 "
           "0 6661 1 0 20 4 30 10 -1\n";
    // A dual-stack listener on port 0x1F90 = 8080, reached over IPv4.
    std::ofstream(root.path() / "net" / "tcp6")
        << heading
        << "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 "
           "0A 00000000:00000000 00:00000000 00000000  3000 0 7771 1 0 100 0 0 10 0\n"
        << "   1: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:D431 "
           "01 00000000:00000000 00:00000000 00000000  3000 0 0 1 0 20 4 30 10 -1\n";
    // The links point at nothing that exists; as in the real /proc, the link text itself names the
    // socket's inode.
    fs::create_symlink("socket:[1]", root.path() / "77" / "fd" / "3");
    fs::create_symlink("socket:[5551]", root.path() / "4242" / "fd" / "9");
    // The explicit length keeps the embedded NULs, which separate the arguments: 5 bytes for
    // "node" and its NUL plus 20 for the path and its NUL make 25.
    std::string cmdline("node\0/x/daemon/engine.js\0", 25);
    std::ofstream(root.path() / "4242" / "cmdline") << cmdline;
    std::ofstream(root.path() / "77" / "cmdline") << std::string("sh\0", 3);
  }

  daemon::ProcView proc() const { return {root.path()}; }
  TempFolder root;
};

TEST_F(FakeProc, FindsTheServerSideOfTheConnectionNotTheClientSide) {
  // Row 1 has local port 20000 and remote port 50000 and gives 1000. Row 2 is the same connection
  // seen from the client; matching it would give 2000.
  EXPECT_EQ(daemon::server_side_owner(20000, 50000, proc()), 1000u);
  // An IPv4 client of a dual-stack listener appears only in tcp6, under the mapped address
  // ::ffff:127.0.0.1. Its port 0xD431 is 54321.
  EXPECT_EQ(daemon::server_side_owner(8080, 0xD431, proc()), 3000u);
  // Port 20000 is listening, but without a row for this exact pair of ports there is no owner to
  // report.
  EXPECT_EQ(daemon::server_side_owner(20000, 50001, proc()), std::nullopt);
}

TEST_F(FakeProc, NamesTheProcessThatHoldsTheListener) {
  auto holders = daemon::listener_commands(20000, 1000, proc());
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0], (std::vector<std::string>{"node", "/x/daemon/engine.js"}));
  // The same port asked for with another uid yields nothing, because the listener's row belongs to
  // 1000.
  EXPECT_TRUE(daemon::listener_commands(20000, 1001, proc()).empty());

  daemon::TrustedListener own{.own_uid = 1000, .program = "daemon/engine.js", .name = "d"};
  // This joins both steps: the owner 1000 equals own_uid, so the command line of process 4242
  // decides. Changing only the program name below turns the acceptance into a refusal.
  EXPECT_EQ(daemon::refuse_listener(20000, 50000, own, proc()), std::nullopt);
  own.program = "daemon/other.js";
  EXPECT_NE(daemon::refuse_listener(20000, 50000, own, proc()), std::nullopt);
}

// --- A squatter on the port, as another user -------------------------------------------------

// A child process that listens on loopback as `uid` and reports what one connection sent it.
class Squatter {
 public:
  // Returns once the child is listening and its port is known. any_address matters only for
  // AF_INET; the IPv6 socket always binds to any address.
  Squatter(uid_t uid, int family, bool any_address) {
    int ready[2];
    // Two pipes lead from child to parent: ready carries the port number once, report_ carries the
    // bytes the connection delivered.
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(report_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(report_[0]);
      // The group is changed first, since after setuid has given up root the process may no longer
      // change it. The child leaves through _exit so that it does not run the test program's exit
      // handlers or flush its copied output buffers.
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
      int fd = socket(family, SOCK_STREAM, 0);
      int port = 0;
      if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
        // The bind asked for port 0, so the kernel chose a free one; it has to be read back.
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
      } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;  // dual-stack: takes IPv4 connections too
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin6_port);
      }
      listen(fd, 8);
      // The port is sent only after listen, so a parent that knows it can connect at once.
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(5);
      // Just one connection is taken. Until it arrives the child blocks here with report_ open, so
      // received() must be called only after something has connected.
      int conn = accept(fd, nullptr, nullptr);
      char buffer[4096];
      int total = 0;
      pollfd p{conn, POLLIN, 0};
      // Collecting ends when the peer closes or after 3 seconds without data, which bounds how
      // long received() can wait once a connection was accepted.
      while (poll(&p, 1, 3000) == 1) {
        ssize_t n = read(conn, buffer, sizeof buffer);
        if (n <= 0) break;
        if (write(report_[1], buffer, static_cast<size_t>(n)) != n) break;
        total += static_cast<int>(n);
      }
      _exit(0);
    }
    // The parent must drop its copies of the write ends, or its reads would never see the end of
    // the pipe. If the child exits early, the read below returns 0, port stays 0 and the tests
    // stop at their check for a positive port.
    close(ready[1]);
    close(report_[1]);
    EXPECT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(ready[0]);
  }
  ~Squatter() {
    // The guard matters when fork failed: kill with pid -1 would signal every process it may
    // reach. Waiting afterwards keeps the child from staying behind as a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(report_[0]);
  }

  // Everything the connection carried, once the child is done.
  std::string received() {
    // Reads until the child has exited and its write end is closed. The bytes are taken out of the
    // pipe, so a second call returns an empty string.
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(report_[0], buffer, sizeof buffer)) > 0) all.append(buffer, n);
    return all;
  }

  int port = 0;

 private:
  pid_t pid_ = -1;
  int report_[2] = {-1, -1};
};

struct SquatCase {
  const char* name;
  int family;
  bool any_address;
};

class PortSquatter : public ::testing::TestWithParam<SquatCase> {};

TEST_P(PortSquatter, GetsNeitherTheTokenNorTheAccessToken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const auto& c = GetParam();
  TokenHome home;
  // With this file present, both the production token and the access token in the body could leak
  // to the listener.
  write_file(home.production_file(), "daemon-token-secret\n", 0600);
  Squatter squatter(kNobody, c.family, c.any_address);
  ASSERT_GT(squatter.port, 0);
  auto endpoint = home.endpoint("http://127.0.0.1:" + std::to_string(squatter.port));
  // Replaces the test program's name that TokenHome fills in with the script a real daemon runs.
  endpoint.listener_program = "daemon/engine.js";
  auto result = daemon::request(endpoint, "POST", "/bind-auth",
                                Json{{"accessToken", "account-access-secret"}}, 5s);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("无法连接 daemon（")) << result.error();
  EXPECT_NE(result.error().find("uid 65534"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("未发送凭据"), std::string::npos) << result.error();
  // Not even a request line may arrive: the connection is made, but the check comes before the
  // first byte is written.
  EXPECT_EQ(squatter.received(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PortSquatter,
                         ::testing::Values(SquatCase{"LoopbackOnly", AF_INET, false},
                                           SquatCase{"AnyIPv4", AF_INET, true},
                                           SquatCase{"DualStackIPv6", AF_INET6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The live kernel's answer (asked directly) against its own tables (read through another path
// to the same /proc), for a real connection to a listener of another user.
class LiveOwner : public ::testing::TestWithParam<SquatCase> {};

TEST_P(LiveOwner, FindsTheAcceptedSideOfThisConnectionOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const auto& c = GetParam();
  Squatter squatter(kNobody, c.family, c.any_address);
  ASSERT_GT(squatter.port, 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(squatter.port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // The kernel picked the client's port during connect; together with the server's port it
  // identifies this connection.
  getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
  auto server = static_cast<std::uint16_t>(squatter.port);
  auto client = ntohs(from.sin_port);
  // The accepted socket shows up once the handshake is done; the connect returns after it.
  const daemon::ProcView tables{"/proc/."};
  EXPECT_EQ(daemon::server_side_owner(server, client), kNobody);
  EXPECT_EQ(daemon::server_side_owner(server, client, tables), kNobody);
  // The other direction is the client's own socket.
  EXPECT_EQ(daemon::server_side_owner(client, server), geteuid());
  // Another client port of the same listener: no connection, even though the port listens.
  auto other = static_cast<std::uint16_t>(client == 65535 ? 1 : client + 1);
  // The port used here is client + 1, or 1 when client is 65535, because 65536 does not fit into
  // 16 bits.
  EXPECT_EQ(daemon::server_side_owner(server, other), std::nullopt);
  EXPECT_EQ(daemon::server_side_owner(server, other, tables), std::nullopt);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveOwner,
                         ::testing::Values(SquatCase{"LoopbackOnly", AF_INET, false},
                                           SquatCase{"AnyIPv4", AF_INET, true},
                                           SquatCase{"DualStackIPv6", AF_INET6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The development account service, before a password goes to it ---------------------------

TEST(AccountServiceCheck, LooksOnlyAtLoopbackHttpAddresses) {
  for (const char* url :
       {"https://abc.example.co", "http://10.0.0.1:5432", "http://127.0.0.1.example.org:80",
        "http://127.0.0.1", "http://127.0.0.1:0", "http://127.0.0.1:70000", "ftp://127.0.0.1:21",
        "http://user@127.0.0.1:80"}) {
    SCOPED_TRACE(url);
    auto result = daemon::check_account_service(url, "core_tests");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("只检查本机回环地址")) << result.error();
  }
}

// The address carries a path, which must not stop it from passing as loopback; the error is
// therefore about the missing service and not about the address.
TEST(AccountServiceCheck, NobodyListeningSaysSo) {
  auto result = daemon::check_account_service(
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/auth/v1", "core_tests");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("本机账号服务未运行")) << result.error();
}

TEST(AccountServiceCheck, ItsOwnServiceIsTrustedWithoutASingleByteSent) {
  TestServer server;
  server.server.Get(".*", [&](const httplib::Request& r, httplib::Response&) { server.record(r); });
  server.start();
  // Both spellings of the loopback host must be accepted. "core_tests" names this test program,
  // which is itself the listener.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto result = daemon::check_account_service(
        "http://" + host + ":" + std::to_string(server.port), "core_tests");
    ASSERT_TRUE(result.has_value()) << result.error();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(AccountServiceCheck, ASquatterIsNamedAndGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The IPv6 round reaches the listener over ::1, so the check has to handle native IPv6
  // connections as well as IPv4 ones.
  for (auto [family, host] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "[::1]"}}) {
    SCOPED_TRACE(host);
    Squatter squatter(kNobody, family, true);
    auto result = daemon::check_account_service(
        std::string("http://") + host + ":" + std::to_string(squatter.port),
        "account-service/server.js");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("uid 65534"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("未发送邮箱和密码"), std::string::npos) << result.error();
    EXPECT_EQ(squatter.received(), "");
  }
}

}  // namespace
}  // namespace corvanta::testing
