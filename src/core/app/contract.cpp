#include "app/contract.hpp"

#include "app/commands.hpp"
#include "app/notifications.hpp"
#include "daemon/commands.hpp"
#include "manager/runner.hpp"
#include "settings/preferences.hpp"

namespace corvanta {

namespace {

Json argument(const ArgDef& def) {
  bool optional = def.type == ArgType::OptionalBool || def.type == ArgType::OptionalU16;
  const char* type = "text";
  if (def.type == ArgType::Bool || def.type == ArgType::OptionalBool) type = "bool";
  if (def.type == ArgType::U16 || def.type == ArgType::OptionalU16) type = "u16";
  return {{"key", def.key}, {"type", type}, {"optional", optional}};
}

Json daemon_request(const daemon::Request& request) {
  return {{"method", request.method},
          {"path", request.path},
          {"timeLimitSeconds", request.time_limit.count()},
          {"maxBytes", request.answer.max_bytes},
          {"maxValues", request.answer.max_values}};
}

const char* effect_name(PreferenceEffect effect) {
  switch (effect) {
    case PreferenceEffect::None:
      return "none";
    case PreferenceEffect::LoginEntry:
      return "loginEntry";
    case PreferenceEffect::StatusItem:
      return "statusItem";
  }
  return "?";
}

// How long each console manager subcommand may run, from the manager's table.
Json manager_limits() {
  Json limits = Json::object();
  for (const manager::RunBound& entry : manager::run_bounds()) {
    limits[std::string(entry.subcommand)] = entry.bound.count();
  }
  return {{"timeLimitSeconds", limits}, {"otherTimeLimitSeconds", manager::kOtherRunBound.count()}};
}

}  // namespace

Json contract() {
  Json commands = Json::array();
  const CommandTable table = command_table();
  for (const Command& command : table.commands()) {
    Json args = Json::array();
    for (const ArgDef& def : command.args) args.push_back(argument(def));
    Json entry{{"name", command.name},
               {"args", args},
               {"mode", command.mode == RunMode::Async ? "async" : "mainThread"}};
    if (const daemon::Request* request = daemon::find_request(command.name)) {
      entry["daemon"] = daemon_request(*request);
    }
    commands.push_back(std::move(entry));
  }
  Json preferences = Json::array();
  for (const Preference& preference : kPreferences) {
    preferences.push_back({{"key", preference.key},
                           {"default", preference.default_value},
                           {"effect", effect_name(preference.effect)}});
  }
  Json kinds = Json::array();
  for (std::string_view kind : notification_kinds()) kinds.push_back(kind);
  return {{"commands", commands},
          {"manager", manager_limits()},
          {"preferences", preferences},
          {"notifications", {{"kinds", kinds}, {"maxDetailBytes", kMaxDetailBytes}}}};
}

}  // namespace corvanta
