/*
 * Exercises the daemon client from outside: which token file it picks, what it puts on the wire,
 * and how answers and failures become a JSON value or an error text. The request tests build a
 * temporary token home, point its endpoint at a local server, call daemon::request with a time
 * limit and compare the result. Routes are set before a server starts, and the recording server
 * keeps what it received for later checks. Well-formed HTTP comes from httplib servers; broken or
 * endless replies come from a raw server. Expected texts are spelled out here, so new wording in
 * the client needs the same change in these tables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "daemon/client.hpp"
#include "daemon_test_support.hpp"

namespace corvanta::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- Token discovery -------------------------------------------------------------------------

struct TokenCase {
  // Becomes the last part of the test's name, as in
  // Table/TokenDiscovery.PicksTheFirstUsableFile/neither. GoogleTest accepts only ASCII letters,
  // digits and underscores here, and each name must be unique within its table.
  const char* name;
  std::optional<std::string> production;  // nullopt: the file does not exist
  std::optional<std::string> user;
  // nullopt means that neither file gives a usable token.
  std::optional<std::string> expected;
};

// The instantiation prefix makes the parameterized suite "Table/TokenDiscovery", so the plain TEST
// cases below can use the suite name TokenDiscovery without clashing with this fixture class.
class TokenDiscovery : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenDiscovery, PicksTheFirstUsableFile) {
  const auto& c = GetParam();
  TokenHome home;
  // A new home already holds a user token. Without this removal the "neither" case would find
  // "user-token" instead of nullopt.
  fs::remove(home.user_file());
  if (c.production) write_file(home.production_file(), *c.production, 0600);
  if (c.user) write_file(home.user_file(), *c.user, 0600);
  // Discovery needs no server, so the endpoint's address is a mere placeholder.
  EXPECT_EQ(daemon::discover_token(home.endpoint("unused")), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenDiscovery,
    ::testing::Values(
        TokenCase{"production_first", "prod-token", "user-token", "prod-token"},
        TokenCase{"line_break_trimmed", "prod-token\n", std::nullopt, "prod-token"},
        TokenCase{"unicode_space_trimmed", "\u3000\t prod-token\u00a0\r\n", std::nullopt,
                  "prod-token"},
        TokenCase{"white_space_only_falls_back", " \n\t\u3000", "user-token", "user-token"},
        TokenCase{"empty_falls_back", "", "user-token\n", "user-token"},
        TokenCase{"absent_falls_back", std::nullopt, "user-token", "user-token"},
        TokenCase{"invalid_utf8_falls_back", "prod\xff\xfe", "user-token", "user-token"},
        TokenCase{"inner_line_break_falls_back", "prod\nX-Injected: 1", "user-token", "user-token"},
        TokenCase{"neither", std::nullopt, std::nullopt, std::nullopt},
        TokenCase{"both_blank", "  ", "\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Special and runaway files are refused at once, so the call fails within its bound instead of
// waiting on a FIFO or reading a device without end.
TEST(TokenDiscovery, SpecialFilesFallBackAtOnce) {
  // The steps share one home, and each removes the previous production file before making the
  // next, since mkfifo and create_symlink fail on a path that exists.
  TokenHome home;
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(mkfifo(home.production_file().c_str(), 0600), 0);
  EXPECT_EQ(daemon::discover_token(home.endpoint("unused")), "user-token");
  fs::remove(home.production_file());
  fs::create_symlink("/dev/zero", home.production_file());
  EXPECT_EQ(daemon::discover_token(home.endpoint("unused")), "user-token");
  fs::remove(home.production_file());
  // This is a regular file of 102400 plain letters, so its size alone must rule it out. A read
  // limit raised to 100 KiB or more would break this step.
  write_file(home.production_file(), std::string(100 * 1024, 'a'), 0600);
  EXPECT_EQ(daemon::discover_token(home.endpoint("unused")), "user-token");
  fs::remove(home.user_file());
  // The oversized production file is still in place, so now both candidates are unusable and the
  // result must be nullopt, again without waiting on the FIFO.
  ASSERT_EQ(mkfifo(home.user_file().c_str(), 0600), 0);
  EXPECT_EQ(daemon::discover_token(home.endpoint("unused")), std::nullopt);
}

TEST(TokenDiscovery, UnreadableProductionPathFallsBack) {
  TokenHome home;
  // Makes the token path itself a folder, along with any missing parents. Unlike an absent file,
  // the path exists, yet discovery must still move on to the user file.
  fs::create_directories(home.production_file());  // a folder cannot be read as a file
  EXPECT_EQ(daemon::discover_token(home.endpoint("unused")), "user-token");
}

TEST(TokenDiscovery, UserFileFollowsHomeAndFallsBackToRoot) {
  {
    // The inner block ends this override before the next one starts, so the two changes to HOME do
    // not overlap.
    ScopedEnv home("HOME", "/somewhere/else");
    EXPECT_EQ(daemon::user_token_file(), fs::path("/somewhere/else") / product::kUserTokenFile);
  }
  // nullopt removes HOME from the environment, which is different from setting it to an empty
  // string. The path is then built from "/".
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(daemon::user_token_file(), fs::path("/") / product::kUserTokenFile);
}

// --- Requests against a real HTTP server -----------------------------------------------------

class DaemonClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the request before answering, so once a call has returned its request is already in
    // server.requests(). The handler uses the fixture through `this`, so the server must not
    // outlive it.
    auto echo = [this](const httplib::Request& request, httplib::Response& response) {
      server.record(request);
      response.set_content(R"({"seen":true})", "application/json");
    };
    // The pattern matches any path, so a wrong path shows up in the recorded request rather than
    // as a 404.
    server.server.Get(".*", echo);
    server.server.Post(".*", echo);
    server.start();
  }

  CommandResult request(const std::string& method, const std::string& path,
                        const std::optional<Json>& body = std::nullopt) {
    // Builds the endpoint anew for each call. The 5 s limit is slack for a slow machine, not
    // something these tests measure.
    return daemon::request(home.endpoint(server.url()), method, path, body, 5s);
  }

  TokenHome home;
  TestServer server;
};

TEST_F(DaemonClient, RequestWithoutBodyCarriesTokenAndNoContentType) {
  // Both methods run against the same server, so back() below is the request just sent, not the
  // one from the previous round.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto result = request(method, "/connect?x=1");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, Json::parse(R"({"seen":true})"));
    auto sent = server.requests().back();
    EXPECT_EQ(sent.method, method);
    EXPECT_EQ(sent.path, "/connect?x=1");  // appended unchanged
    EXPECT_EQ(sent.header("Authorization"), "Bearer user-token");
    EXPECT_FALSE(sent.has_header("Content-Type"));
    // With an Expect header the client could wait for an interim 100 answer before going on.
    EXPECT_FALSE(sent.has_header("Expect"));
    EXPECT_EQ(sent.body, "");
  }
}

TEST_F(DaemonClient, BodyIsCompactJsonWithMembersInByteOrder) {
  // Members are added in the order name, localPort, externalPort, Zed but must be sent sorted by
  // byte: "Z" (0x5A) comes before "e", "l" and "n", since upper case sorts before lower case. The
  // nested object is sorted as well, with "a" before "b".
  Json body = Json::object();
  body["name"] = "名字 \"q\"";
  body["localPort"] = 8080;
  body["externalPort"] = nullptr;
  body["Zed"] = Json{{"b", 1}, {"a", Json::array({true, 1.5})}};
  ASSERT_TRUE(request("POST", "/services/mount", body).has_value());
  auto sent = server.requests().back();
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The length counts bytes, not characters: each of the two Chinese characters in the name takes
  // three bytes in UTF-8.
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
  EXPECT_EQ(sent.body, R"({"Zed":{"a":[true,1.5],"b":1},"externalPort":null,"localPort":8080,)"
                       R"("name":"名字 \"q\""})");
}

TEST_F(DaemonClient, TokenIsReadAgainOnEveryCall) {
  ASSERT_TRUE(request("GET", "/status").has_value());
  // A production token appears between two calls. It outranks the user token, so the second
  // request must carry it, with the line break trimmed; a token cached by the first call would
  // fail the check below.
  write_file(home.production_file(), "reinstalled-token\n", 0600);
  ASSERT_TRUE(request("GET", "/status").has_value());
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer user-token");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer reinstalled-token");
}

TEST_F(DaemonClient, EachCallOpensItsOwnConnection) {
  ASSERT_TRUE(request("GET", "/status").has_value());
  ASSERT_TRUE(request("GET", "/status").has_value());
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The client's source port identifies its connection: a kept-alive connection would show the
  // same port twice.
  EXPECT_NE(sent[0].remote_port, sent[1].remote_port);
}

TEST_F(DaemonClient, WithoutTokenNothingIsSent) {
  // Removes the only token of the new home. The call must then fail before it reaches the server,
  // which the empty request list proves.
  fs::remove(home.user_file());
  auto result = request("POST", "/connect");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), daemon::kNoTokenText);
  EXPECT_TRUE(server.requests().empty());
}

// --- What the daemon answers -----------------------------------------------------------------

struct AnswerCase {
  const char* name;
  // In the table, statuses below 400 are judged by whether the body is valid JSON, even if it has
  // an "error" member; from 400 on the call fails whatever the body holds.
  int status;
  const char* body;
  const char* content_type;
  // The text "null" expects a success whose value is JSON null, whereas nullopt expects a failure.
  std::optional<const char*> value;  // the JSON text of a successful result
  // Must be set whenever `value` is nullopt, because the test builds a std::string from it; it may
  // be nullptr only in success cases, which return earlier.
  const char* error;  // the whole failure text, or its beginning when it ends in "…"
};

class DaemonAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DaemonAnswers, BecomeValueOrFixedText) {
  const auto& c = GetParam();
  TokenHome home;
  TestServer server;
  server.server.Get("/answer", [&](const httplib::Request&, httplib::Response& response) {
    response.status = c.status;
    response.set_content(c.body, c.content_type);
  });
  server.start();
  auto result = daemon::request(home.endpoint(server.url()), "GET", "/answer", std::nullopt, 5s);
  if (c.value) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, Json::parse(*c.value));
    return;
  }
  // GoogleTest evaluates the streamed part only when the assertion fails, which is exactly when
  // `result` holds a value to dump.
  ASSERT_FALSE(result.has_value()) << result->dump();
  std::string expected = c.error;
  if (expected.ends_with("…")) {
    // Cuts the marker by its size in bytes, three in UTF-8, so that no partial character is left
    // at the end of the prefix.
    expected.resize(expected.size() - std::string("…").size());
    EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
    // The prefix alone would satisfy starts_with, so the longer size shows that a description
    // follows it.
    EXPECT_GT(result.error().size(), expected.size()) << "the reader's description is missing";
  } else {
    EXPECT_EQ(result.error(), expected);
  }
}

// Error texts take the first usable of message, hint and error: a number or a blank string is
// skipped, so {"message":5,"error":"bad port"} gives "bad port". Places count from 1: in {"a":1}
// {"b":2} the first object fills columns 1 to 7 and the space column 8, so the second value starts
// at column 9. For input that ends early, the column is one past the last character: line two of
// the cut body has 12, hence 13.
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonAnswers,
    ::testing::Values(
        AnswerCase{"object", 200, R"({"network":null,"peers":[]})", "application/json",
                   R"({"network":null,"peers":[]})", nullptr},
        AnswerCase{"space_around_value", 200, " \n[1, 2]\r\n ", "application/json", "[1,2]",
                   nullptr},
        AnswerCase{"null_value", 200, "null", "application/json", "null", nullptr},
        AnswerCase{"any_status_below_400", 202, R"("queued")", "application/json", R"("queued")",
                   nullptr},
        AnswerCase{"error_member_below_400_is_success", 200, R"({"error":"no_ticket","hint":"h"})",
                   "application/json", R"({"error":"no_ticket","hint":"h"})", nullptr},
        AnswerCase{"empty_200", 200, "", "application/json", std::nullopt,
                   "daemon 响应不是合法 JSON：…"},
        AnswerCase{"html_200", 200, "<html><body>hi</body></html>", "text/html", std::nullopt,
                   "daemon 响应不是合法 JSON：…"},
        AnswerCase{"two_values_200", 200, R"({"a":1} {"b":2})", "application/json", std::nullopt,
                   "daemon 响应不是合法 JSON：…"},
        AnswerCase{"error_only", 401, R"({"error":"unauthorized"})", "application/json",
                   std::nullopt, "daemon HTTP 401：unauthorized"},
        AnswerCase{"message_before_error", 409, R"({"error":"e","message":"网络未启动"})",
                   "application/json", std::nullopt, "daemon HTTP 409：网络未启动"},
        AnswerCase{"hint_before_error", 500, R"({"error":"e","hint":"先登录"})", "application/json",
                   std::nullopt, "daemon HTTP 500：先登录"},
        AnswerCase{"non_string_message_skipped", 400, R"({"message":5,"error":"bad port"})",
                   "application/json", std::nullopt, "daemon HTTP 400：bad port"},
        AnswerCase{"html_error_page", 404, "<html><h1>Not Found</h1></html>", "text/html",
                   std::nullopt, "daemon HTTP 404：daemon 未说明原因"},
        AnswerCase{"empty_error", 503, "", "text/plain", std::nullopt,
                   "daemon HTTP 503：daemon 未说明原因"},
        AnswerCase{"blank_message_skipped", 409, R"({"message":"  ","error":"busy"})",
                   "application/json", std::nullopt, "daemon HTTP 409：busy"},
        AnswerCase{"array_error", 400, R"(["message"])", "application/json", std::nullopt,
                   "daemon HTTP 400：daemon 未说明原因"},
        // The reader's own description is Chinese and names the place, never the raw bytes.
        AnswerCase{"second_value_named_by_place", 200, R"({"a":1} {"b":2})", "application/json",
                   std::nullopt, "daemon 响应不是合法 JSON：第 1 行第 9 列不符合 JSON 语法"},
        AnswerCase{"cut_short_on_line_two", 200, "{\n  \"peers\": [", "application/json",
                   std::nullopt, "daemon 响应不是合法 JSON：内容在第 2 行第 13 列意外结束"},
        // One peer name that is no Unicode text costs that name, not the answer.
        AnswerCase{"lone_surrogate_in_one_name", 200,
                   R"({"peers":[{"hostname":"phone\ud800"},{"hostname":"pad"}],"version":"1"})",
                   "application/json",
                   R"({"peers":[{"hostname":"phone\ufffd"},{"hostname":"pad"}],"version":"1"})",
                   nullptr},
        AnswerCase{"invalid_utf8_in_one_name", 200, "{\"peers\":[{\"hostname\":\"p\xff\"}]}",
                   "application/json", R"({"peers":[{"hostname":"p\ufffd"}]})", nullptr},
        AnswerCase{"blank_200", 200, " \r\n", "application/json", std::nullopt,
                   "daemon 响应不是合法 JSON：内容为空"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever listens on the daemon's port may answer with anything: deep nesting and bytes after
// a NUL are refused with the fixed text, never parsed into a value that overflows the stack.
TEST(DaemonAnswers, DeepOrNulCutBodiesAreRefused) {
  TokenHome home;
  // 75000 levels are far past the limit of 512, and the brackets are balanced, so depth is the
  // only thing wrong with this text.
  const std::string deep = std::string(75000, '[') + std::string(75000, ']');
  // The NUL is appended as a char, because a string literal converted to std::string would stop at
  // it. The part before it is valid JSON, so a reader that stopped at the NUL would wrongly
  // succeed.
  const std::string nul = std::string(R"({"a":1})") + '\0' + " garbage";
  for (const std::string& body : {deep, nul}) {
    // A new server for each body: its handler holds `body` by reference, and the server is gone
    // before the loop moves on.
    TestServer server;
    server.server.Get("/answer", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/json");
    });
    server.start();
    auto result = daemon::request(home.endpoint(server.url()), "GET", "/answer", std::nullopt, 5s);
    // Only the first 100 characters are shown, since a dump of the deep body would run to 150000.
    ASSERT_FALSE(result.has_value()) << result->dump().substr(0, 100);
    EXPECT_EQ(result.error(), std::string(kInvalidJsonPrefix) +
                                  (body == deep ? "嵌套超过 512 层" : "含有 NUL 字节"));
  }
}

// --- Answer bounds ---------------------------------------------------------------------------

// Bounds small enough to build answers on either side of them by hand.
constexpr daemon::AnswerBounds kSmall{.max_bytes = 1024, .max_values = 64};

// The array itself counts as a value: values_array(64) is one array with 63 zeros. That is 127
// bytes, far below the 1024 byte cap, so only the value cap can decide these cases.
std::string values_array(std::size_t values) {  // "[0,0,…]": the array and values - 1 numbers
  std::string text = "[";
  for (std::size_t i = 1; i < values; ++i) text += i == 1 ? "0" : ",0";
  return text + "]";
}

struct BoundCase {
  const char* name;
  int status;
  std::string body;
  bool chunked;                        // no Content-Length: the cap is found while reading
  // Compared whole, unlike the answer table above: an ending "…" here is part of the expected
  // text, not a marker for a prefix.
  std::optional<std::string> outcome;  // nullopt: the value passes
};

class DaemonAnswerBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(DaemonAnswerBounds, PastEitherBoundTheCallFails) {
  const auto& c = GetParam();
  TokenHome home;
  TestServer server;
  server.server.Get("/answer", [&](const httplib::Request&, httplib::Response& response) {
    response.status = c.status;
    if (!c.chunked) {
      response.set_content(c.body, "application/json");
      return;
    }
    // httplib calls the provider after the handler has returned, so it may use only what outlives
    // the handler; the body belongs to the test's parameter.
    response.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // Sends pieces of at most 100 bytes: a body of 1025 bytes goes out as ten full pieces and
      // one of 25. The cap is therefore passed only in the last piece.
      for (std::size_t at = 0; at < c.body.size(); at += 100)
        sink.write(c.body.data() + at, std::min<size_t>(100, c.body.size() - at));
      sink.done();
      return true;
    });
  });
  server.start();
  auto result =
      daemon::request(home.endpoint(server.url()), "GET", "/answer", std::nullopt, 5s, kSmall);
  if (!c.outcome) {
    ASSERT_TRUE(result.has_value()) << result.error();
    // Parsing the sent body again checks that an answer exactly at a bound arrives whole, not cut.
    EXPECT_EQ(*result, Json::parse(c.body));
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.outcome);
  }
}

// Two quotes and 1022 letters make a single JSON value. One added space keeps it valid JSON but
// brings it to 1025 bytes, so only the byte cap can refuse it.
const std::string kPadded = "\"" + std::string(1022, 'a') + "\"";  // exactly 1024 bytes

// A failure body past the cap is 2014 bytes long, so its message is dropped for the generic text
// while the status is kept. The 600 letter message fits the cap but is cut to 500 letters plus
// "…".
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonAnswerBounds,
    ::testing::Values(BoundCase{"bytes_at_the_cap", 200, kPadded, false, std::nullopt},
                      BoundCase{"bytes_past_the_cap", 200, kPadded + " ", false,
                                "daemon 响应过大：GET /answer 的应答超过 1 KiB 的上限，已停止读取"},
                      BoundCase{"chunked_past_the_cap", 200, kPadded + " ", true,
                                "daemon 响应过大：GET /answer 的应答超过 1 KiB 的上限，已停止读取"},
                      BoundCase{"values_at_the_cap", 200, values_array(64), false, std::nullopt},
                      BoundCase{"values_past_the_cap", 200, values_array(65), false,
                                "daemon 响应过大：应答超过 64 个值的上限"},
                      BoundCase{"empty_objects_past_the_cap", 200,
                                [] {
                                  std::string t = "[{}";
                                  // Together with the first {} this makes 65 objects, and the
                                  // array around them is the 66th value. Empty objects must count
                                  // too, though they hold nothing.
                                  for (int i = 0; i < 64; ++i) t += ",{}";
                                  return t + "]";
                                }(),
                                false, "daemon 响应过大：应答超过 64 个值的上限"},
                      BoundCase{"failure_body_past_the_cap", 500,
                                R"({"message":")" + std::string(2000, 'm') + R"("})", true,
                                "daemon HTTP 500：daemon 未说明原因"},
                      BoundCase{"long_explanation_cut", 500,
                                R"({"message":")" + std::string(600, 'm') + R"("})", false,
                                "daemon HTTP 500：" + std::string(500, 'm') + "…"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Transport failures and the time limit ---------------------------------------------------

struct TransportCase {
  const char* name;
  RawServer::Mode mode;
  const char* answer;
  std::string error;  // the text's beginning; the connection text must also end as fixed
};

class DaemonTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(DaemonTransport, FailsWithFixedTextWithinTheLimit) {
  const auto& c = GetParam();
  TokenHome home;
  // The variable does not hide the namespace in daemon::request below: a name before :: is looked
  // up among namespaces and types only.
  RawServer daemon(c.mode, c.answer);
  auto start = Clock::now();
  auto result =
      daemon::request(home.endpoint(daemon.url()), "POST", "/connect", std::nullopt, 400ms);
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result.has_value()) << result->dump();
  EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
  if (c.error == kConnectPrefix) {
    EXPECT_TRUE(result.error().ends_with(kConnectSuffix)) << result.error();
    // Requires some text between the fixed beginning and end, so the reason for the failure cannot
    // be missing.
    EXPECT_GT(result.error().size(), kConnectPrefix.size() + std::string(kConnectSuffix).size());
  }
  // Allows five times the 400 ms limit for a busy machine, yet still catches a call that waits
  // without end.
  EXPECT_LT(elapsed, 2s);
}

// Once a status line has arrived, the failure is about the answer, no longer about the connection.
// In "body_cut_short" the two bytes received, {}, are valid JSON by themselves, but 100 were
// announced, so the call must not succeed with them.
INSTANTIATE_TEST_SUITE_P(
    Table, DaemonTransport,
    ::testing::Values(
        TransportCase{"silent_daemon", RawServer::Mode::NeverAccept, "", kConnectPrefix},
        TransportCase{"not_http", RawServer::Mode::AnswerAndClose, "hello there\r\n\r\n",
                      kConnectPrefix},
        TransportCase{"closed_before_status", RawServer::Mode::AnswerAndClose, "", kConnectPrefix},
        TransportCase{"body_never_ends", RawServer::Mode::AnswerAndHold,
                      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", kInvalidJsonPrefix},
        TransportCase{"body_cut_short", RawServer::Mode::AnswerAndClose,
                      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}", kInvalidJsonPrefix},
        TransportCase{"error_body_never_ends", RawServer::Mode::AnswerAndHold,
                      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n"
                      "{\"message\":\"half",
                      "daemon HTTP 500："}),
    [](const auto& info) { return std::string(info.param.name); });

// The table above sets only an upper bound on time, so a client that gave up at once would pass
// it. This test adds the lower bound.
TEST(DaemonTransport, SlowTimeoutIsNotHitTooEarly) {
  TokenHome home;
  RawServer daemon(RawServer::Mode::NeverAccept, "");
  auto start = Clock::now();
  auto result = daemon::request(home.endpoint(daemon.url()), "GET", "/status", std::nullopt, 600ms);
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result.has_value());
  // Leaves 50 ms below the 600 ms limit for timers that fire slightly early.
  EXPECT_GE(elapsed, 550ms);
  EXPECT_LT(elapsed, 2s);
}

// Nothing listens on the port, so the connection is refused rather than timed out, and the text
// must have the same beginning and end as for a silent daemon.
TEST(DaemonTransport, StoppedDaemonGivesConnectionText) {
  TokenHome home;
  auto result = daemon::request(home.endpoint("http://127.0.0.1:" + std::to_string(closed_port())),
                                "GET", "/status", std::nullopt, 5s);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with(kConnectPrefix)) << result.error();
  EXPECT_TRUE(result.error().ends_with(kConnectSuffix)) << result.error();
}

}  // namespace
}  // namespace corvanta::testing
