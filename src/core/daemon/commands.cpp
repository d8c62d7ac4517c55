#include "daemon/commands.hpp"

namespace corvanta::daemon {

std::vector<ArgDef> arguments_for(BodyShape shape) {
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

std::optional<Json> body_for(BodyShape shape, const Args& args) {
  switch (shape) {
    case BodyShape::None:
      return std::nullopt;
    case BodyShape::AccessToken:
      return Json{{"accessToken", args.text("accessToken")}};
    case BodyShape::Mount: {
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

CommandBody request_body(const Request& request, const Endpoint& endpoint) {
  // Both are captured by copy because the body runs after this function has returned; inside,
  // request names that copy, so the function needs its daemon:: qualifier.
  return [request, endpoint](CallContext& call) -> CommandResult {
    return daemon::request(endpoint, std::string(request.method), std::string(request.path),
                           body_for(request.body, call.args), request.time_limit, request.answer);
  };
}

}  // namespace corvanta::daemon
