/*
 * Maps the page's daemon commands to HTTP requests through one constant table. At registration
 * each row becomes a command entry whose argument list comes from arguments_of; when the command
 * is called, body_for reads the decoded arguments by the same names and the handler makes one
 * blocking request. Both functions switch on BodyShape, so a new shape needs a matching case in
 * each.
 */
#include "daemon/routes.hpp"

#include <array>

#include "commands.hpp"

namespace corvanta::daemon {

namespace {

using std::chrono::seconds;

constexpr std::array kRoutes = {
    Route{"daemon_status", "GET", "/status", seconds(15), BodyShape::None},
    Route{"daemon_connect", "POST", "/connect", seconds(150), BodyShape::None},
    Route{"daemon_disconnect", "POST", "/disconnect", seconds(30), BodyShape::None},
    Route{"daemon_tcc_warmup", "POST", "/tcc-warmup", seconds(30), BodyShape::None},
    Route{"daemon_bind_auth", "POST", "/bind-auth", seconds(45), BodyShape::AccessToken},
    Route{"daemon_doctor", "GET", "/doctor", seconds(45), BodyShape::None},
    Route{"daemon_services", "GET", "/services", seconds(10), BodyShape::None},
    Route{"daemon_services_discover", "GET", "/services/discover", seconds(15), BodyShape::None},
    Route{"daemon_service_mount", "POST", "/services/mount", seconds(15), BodyShape::Mount},
    Route{"daemon_service_unmount", "POST", "/services/unmount", seconds(15), BodyShape::Unmount},
};

std::vector<ArgDef> arguments_of(BodyShape shape) {
  switch (shape) {
    case BodyShape::None:
      return {};
    case BodyShape::AccessToken:
      return {{"accessToken", ArgType::Text}};
    case BodyShape::Mount:
      return {{"name", ArgType::Text},
              {"localPort", ArgType::U16},
              {"externalPort", ArgType::OptionalU16}};
    case BodyShape::Unmount:
      return {{"localPort", ArgType::U16}};
  }
  return {};
}

}  // namespace

// The view stays valid for the whole run, since the array it refers to has static storage.
std::span<const Route> routes() {
  return kRoutes;
}

std::optional<Json> body_for(BodyShape shape, const Args& args) {
  switch (shape) {
    case BodyShape::None:
      return std::nullopt;
    case BodyShape::AccessToken:
      return Json{{"accessToken", args.text("accessToken")}};
    case BodyShape::Mount: {
      // An absent external port is sent as an explicit null, not left out:
      // {"name":"web","localPort":8080,"externalPort":null}.
      auto external = args.optional_u16("externalPort");
      return Json{{"name", args.text("name")},
                  {"localPort", args.u16("localPort")},
                  {"externalPort", external ? Json(*external) : Json(nullptr)}};
    }
    case BodyShape::Unmount:
      return Json{{"localPort", args.u16("localPort")}};
  }
  return std::nullopt;
}

void add_daemon_commands(CommandTable& table, const Endpoint& endpoint) {
  for (const Route& route : kRoutes) {
    // The handler keeps copies because the endpoint may be a temporary, as in
    // register_daemon_commands. It passes no bounds, so the AnswerBounds defaults apply, 1 MiB for
    // the length.
    table.add({route.command, arguments_of(route.body), RunMode::Async, false,
               [route, endpoint](CallContext& call) -> CommandResult {
                 return request(endpoint, route.method, route.path, body_for(route.body, call.args),
                                route.time_limit);
               }});
  }
}

}  // namespace corvanta::daemon

namespace corvanta {

void register_daemon_commands(CommandTable& table) {
  daemon::add_daemon_commands(table, daemon::Endpoint{});
}

}  // namespace corvanta
