/*
 * Runs the daemon commands through a real Bridge and checks both what reaches the daemon and what
 * comes back to the caller. A call goes from the bridge to a worker pool and on to a loopback
 * server, and its result arrives in a callback while the test drives FakeDesktop's main loop. The
 * fixture's server records requests and echoes their path; tests that need a refusing, hanging,
 * absent or slow daemon build their own server, table and bridge but share the fixture's desktop
 * and pool. Several tests loop over daemon::kCommands, so a new row there is picked up without
 * editing them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "app/commands.hpp"
#include "bridge/bridge.hpp"
#include "daemon/commands.hpp"
#include "daemon_test_support.hpp"
#include "fake_desktop.hpp"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;

// The daemon commands over the bridge, against a recording server.
class DaemonCommands : public ::testing::Test {
 protected:
  // The order matters: handlers go in before start(), and url() has its port only after start()
  // has bound one. The bridge member was built while the table was still empty, so the tests rely
  // on it seeing the assignment made here.
  void SetUp() override {
    auto answer = [this](const httplib::Request& request, httplib::Response& response) {
      // Recording comes before the answer is set, so by the time a caller has its result the
      // request is already in the server's list.
      server.record(request);
      response.set_content(Json{{"path", request.path}}.dump(), "application/json");
    };
    server.server.Get(".*", answer);
    server.server.Post(".*", answer);
    server.start();
    table = command_table({.daemon = home.endpoint(server.url())});
  }

  CommandResult call(const std::string& name, const std::string& arguments) {
    return testing::call_and_wait(bridge, desktop, name, Json::parse(arguments));
  }

  // Members are destroyed in reverse order: the bridge goes before the table, pool and desktop it
  // was given, and home restores its environment last. Keep bridge at the end.
  TokenHome home;
  TestServer server;
  FakeDesktop desktop;
  WorkerPool pool;
  CommandTable table;
  Bridge bridge{table, desktop, pool};
};

// A call and the body it must send; method, path and time limit are the command's request.
struct CommandCase {
  const char* command;
  const char* arguments;
  const char* body;  // nullptr: no body and no body type
};

// The daemon commands of the daemon's table.
std::vector<std::string> daemon_command_names() {
  std::vector<std::string> names;
  for (const daemon::DaemonCommand& entry : daemon::kCommands) names.emplace_back(entry.name);
  return names;
}

// Arguments the command takes, for calls whose body does not matter.
Json sample_arguments(const std::string& command) {
  // Only commands with required arguments are listed; for the others the lookup misses and an
  // empty object is sent. A new command with a required key needs an entry here, or its calls fail
  // in decoding before they reach the network.
  const std::map<std::string, const char*> arguments = {
      {"daemon_bind_auth", R"({"accessToken":"t"})"},
      {"daemon_service_mount", R"({"name":"x","localPort":1})"},
      {"daemon_service_unmount", R"({"localPort":1})"},
  };
  auto it = arguments.find(command);
  return Json::parse(it == arguments.end() ? "{}" : it->second);
}

TEST_F(DaemonCommands, EachCommandSendsItsRequestAndPassesTheAnswerThrough) {
  // Bodies are compared byte for byte, so the expected text has its keys in alphabetical order
  // whatever order the caller used. A missing externalPort must still be sent as null, as in the
  // 65535 row, and localPort is accepted at both ends of its range, 0 and 65535.
  const CommandCase cases[] = {
      {"daemon_status", "{}", nullptr},
      {"daemon_doctor", "{}", nullptr},
      {"daemon_connect", "{}", nullptr},
      {"daemon_disconnect", "{}", nullptr},
      {"daemon_bind_auth", R"({"accessToken":"eyJ.a.b"})", R"({"accessToken":"eyJ.a.b"})"},
      {"daemon_bind_auth", R"({"accessToken":""})", R"({"accessToken":""})"},
      {"daemon_services", "{}", nullptr},
      {"daemon_services_discover", "{}", nullptr},
      {"daemon_service_mount", R"({"name":"博客","localPort":4000,"externalPort":null})",
       R"({"externalPort":null,"localPort":4000,"name":"博客"})"},
      {"daemon_service_mount", R"({"localPort":65535,"name":"x"})",
       R"({"externalPort":null,"localPort":65535,"name":"x"})"},
      {"daemon_service_mount", R"({"name":"x","localPort":0,"externalPort":8080})",
       R"({"externalPort":8080,"localPort":0,"name":"x"})"},
      {"daemon_service_unmount", R"({"localPort":4000})", R"({"localPort":4000})"},
      {"daemon_tcc_warmup", "{}", nullptr},
  };
  // Every daemon command is called at least once.
  for (const std::string& name : daemon_command_names()) {
    // The name is a std::string, so this compares text and not pointers. A row of kCommands
    // without a case above fails here by name.
    EXPECT_TRUE(std::ranges::any_of(cases, [&](const CommandCase& c) { return c.command == name; }))
        << name;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
    const daemon::Request* request = daemon::find_request(c.command);
    ASSERT_NE(request, nullptr);
    // The server keeps its records across the whole loop, so each case compares with the count
    // before its call: one more means exactly one request, with no retry or probe beside it.
    std::size_t before = server.requests().size();
    auto result = call(c.command, c.arguments);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, (Json{{"path", request->path}}));
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, request->method);
    EXPECT_EQ(sent.back().path, request->path);
    // TokenHome writes the token file as "user-token" plus a newline; the header must carry it
    // without the newline. The production token file does not exist in this test.
    EXPECT_EQ(sent.back().header("Authorization"), "Bearer user-token");
    if (c.body == nullptr) {
      EXPECT_EQ(sent.back().body, "");
      EXPECT_FALSE(sent.back().has_header("Content-Type"));
    } else {
      EXPECT_EQ(sent.back().body, c.body);
      EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
    }
  }
}

// The limit is not visible on the wire: each row, with its limit cut to a second, is called
// against a daemon that never finishes an answer, and each call ends naming that second.
TEST_F(DaemonCommands, EachCommandIsBoundedByItsRowsTimeLimit) {
  // The head promises 100 bytes but only 5 follow, and the connection stays open. The client sees
  // neither a complete body nor a close, so only its time limit can end the call.
  RawServer hanging(RawServer::Mode::AnswerAndHold,
                    "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
  CommandTable shortened;
  for (const daemon::DaemonCommand& entry : daemon::kCommands) {
    // This is a copy, so shortening the limit leaves the shared row in kCommands as it was.
    daemon::Request request = *entry.request;
    request.time_limit = 1s;
    shortened.add({.name = std::string(entry.name),
                   .args = daemon::arguments_for(request.body),
                   .body = daemon::request_body(request, home.endpoint(hanging.url()))});
  }
  Bridge shortened_bridge{shortened, desktop, pool};
  std::map<std::string, CommandResult> results;
  const auto names = daemon_command_names();
  for (const auto& name : names) {
    // All calls are started before any is waited for, so their one-second limits can overlap
    // instead of adding up. The name is captured by value to key the result.
    shortened_bridge.call(name, sample_arguments(name), [&results, name](CommandResult r) {
      results.emplace(name, std::move(r));
    });
  }
  // The map holds one entry per name, so this condition also needs the names in kCommands to be
  // distinct: a repeated name would be stored once and the sizes would never match.
  ASSERT_TRUE(desktop.run_main_until([&] { return results.size() == names.size(); }, 10000));
  for (const auto& [name, result] : results) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result.has_value());
    // The number 1 in the text comes from the shortened limit, which shows that the row's own
    // time_limit governs the read.
    EXPECT_TRUE(result.error().starts_with("daemon 响应不是合法 JSON：应答未能在 1 秒内读完"))
        << result.error();
  }
}

TEST_F(DaemonCommands, DecodingFailuresSendNothing) {
  // The ports fail for being above 65535, negative, fractional or a string. The other rows lack a
  // required key or give it the wrong type; null is refused for accessToken although externalPort
  // accepts it.
  const std::pair<const char*, const char*> cases[] = {
      {"daemon_service_mount", R"({"name":"x","localPort":70000})"},
      {"daemon_service_mount", R"({"name":"x","localPort":-1})"},
      {"daemon_service_mount", R"({"name":"x","localPort":80.5})"},
      {"daemon_service_mount", R"({"name":"x","localPort":80,"externalPort":"81"})"},
      {"daemon_service_mount", R"({"localPort":80})"},
      {"daemon_service_unmount", R"({})"},
      {"daemon_bind_auth", R"({"accessToken":5})"},
      {"daemon_bind_auth", R"({"accessToken":null})"},
  };
  for (const auto& [command, arguments] : cases) {
    SCOPED_TRACE(std::string(command) + " " + arguments);
    auto result = call(command, arguments);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(command), std::string::npos) << result.error();
  }
  // Checked once after the loop, so a request from any of the cases would show up here.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DaemonCommands, BindAuthWithNumberNamesKeyAndCommand) {
  auto result = call("daemon_bind_auth", R"({"accessToken":5})");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("accessToken"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("daemon_bind_auth"), std::string::npos) << result.error();
}

TEST_F(DaemonCommands, FailureTextsPassThrough) {
  // The fixture's server answers everything with success, so the refusal needs a server of its
  // own.
  TestServer refusing;
  refusing.server.Post(".*", [](const httplib::Request&, httplib::Response& response) {
    response.status = 401;
    response.set_content(R"({"error":"token mismatch"})", "application/json");
  });
  refusing.start();
  CommandTable other = command_table({.daemon = home.endpoint(refusing.url())});
  Bridge other_bridge{other, desktop, pool};
  // The outer optional tells whether the callback has run, the inner result whether the command
  // succeeded; both are checked before the error is read.
  std::optional<CommandResult> result;
  other_bridge.call("daemon_connect", Json::object(), [&](CommandResult r) { result = r; });
  ASSERT_TRUE(desktop.run_main_until([&] { return result.has_value(); }));
  ASSERT_FALSE(result->has_value());
  // The message joins the HTTP status with the "error" field of the JSON body, not the raw body.
  EXPECT_EQ(result->error(), "daemon HTTP 401：token mismatch");
}

TEST_F(DaemonCommands, StoppedDaemonFailsEveryCommandWithConnectionText) {
  CommandTable stopped =
      command_table({.daemon = home.endpoint("http://127.0.0.1:" + std::to_string(closed_port()))});
  Bridge stopped_bridge{stopped, desktop, pool};
  std::map<std::string, CommandResult> results;
  const auto names = daemon_command_names();
  // With no names the loops below would check nothing and the test would pass.
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    stopped_bridge.call(name, sample_arguments(name),
                        [&results, name](CommandResult r) { results.emplace(name, std::move(r)); });
  }
  ASSERT_TRUE(desktop.run_main_until([&] { return results.size() == names.size(); }, 5000));
  for (const auto& [name, result] : results) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(kConnectPrefix)) << result.error();
  }
}

// A connect that takes long must not hold up the status poll beside it.
TEST_F(DaemonCommands, StatusIsAnsweredWhileConnectIsStillRunning) {
  TestServer slow;
  // The connect handler blocks on this promise, so the test decides when the answer comes. The
  // wait is capped at 10 seconds, so a test that fails early does not leave the handler blocked
  // for good.
  std::promise<void> release;
  auto released = release.get_future().share();
  slow.server.Post("/connect", [released](const httplib::Request&, httplib::Response& response) {
    released.wait_for(10s);
    response.set_content(R"({"already":false})", "application/json");
  });
  slow.server.Get("/status", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"version":"1"})", "application/json");
  });
  slow.start();
  CommandTable slow_table = command_table({.daemon = home.endpoint(slow.url())});
  Bridge slow_bridge{slow_table, desktop, pool};

  std::optional<CommandResult> connect, status;
  // Connect is issued first on purpose: if calls ran one after another, status would have to wait
  // behind it.
  slow_bridge.call("daemon_connect", Json::object(), [&](CommandResult r) { connect = r; });
  slow_bridge.call("daemon_status", Json::object(), [&](CommandResult r) { status = r; });
  ASSERT_TRUE(desktop.run_main_until([&] { return status.has_value(); }));
  EXPECT_EQ(status->value(), Json::parse(R"({"version":"1"})"));
  // The promise is not yet fulfilled, so a finished connect here would mean its answer did not
  // come from the blocked handler.
  EXPECT_FALSE(connect.has_value());
  release.set_value();
  ASSERT_TRUE(desktop.run_main_until([&] { return connect.has_value(); }));
  EXPECT_EQ(connect->value(), Json::parse(R"({"already":false})"));
}

TEST(DaemonCommandTable, ProgramTableHoldsTheDaemonCommandsByExactName) {
  CommandTable table = command_table();
  for (const auto& name : daemon_command_names()) {
    ASSERT_NE(table.find(name), nullptr) << name;
    EXPECT_EQ(table.find(name)->mode, RunMode::Async);
  }
  // Lookup is by exact text: a different case or a trailing space finds nothing.
  EXPECT_EQ(table.find("Daemon_status"), nullptr);
  EXPECT_EQ(table.find("daemon_status "), nullptr);
}

}  // namespace
}  // namespace corvanta::testing
