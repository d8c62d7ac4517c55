#include "manager/runner.hpp"

#include <atomic>
#include <system_error>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "bridge/desktop.hpp"
#include "manager/resident.hpp"
#include "manager/text.hpp"

namespace corvanta::manager {

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

constexpr std::string_view kScriptName = "tidedeck-manager.js";

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The shipped copy wins over the source tree's, in the same way as choose_node prefers the bundled
// runtime.
std::optional<fs::path> locate_script(const ManagerSetup& setup) {
  if (setup.node.resource_dir) {
    fs::path bundled = *setup.node.resource_dir / "app-tools" / kScriptName;
    if (is_file(bundled)) return bundled;
  }
  if (is_file(setup.development_script)) return setup.development_script;
  return std::nullopt;
}

std::expected<std::string, std::string> child_search_path(const fs::path& node,
                                                          const std::optional<std::string>& path) {
  // Puts the chosen Node.js first, so a "node" started by the script is the same one:
  // /opt/x/bin/node with PATH /usr/bin:/bin gives /opt/x/bin:/usr/bin:/bin. A bare "node" has no
  // folder, and /usr/bin stands in.
  fs::path folder = node.parent_path();
  std::string first = folder.empty() ? "/usr/bin" : folder.string();
  // PATH has no escape for its separator; such a folder would be read as two wrong entries, so the
  // run is refused.
  if (first.find(':') != std::string::npos) {
    return std::unexpected("无法组成 PATH：目录 " + first + " 含有分隔符 “:”");
  }
  // The inherited entries were split at the separator, so none of them can contain it.
  return path ? first + ":" + *path : first;
}

// The last line of the output that is not blank, without its line end.
std::string_view answer_line(std::string_view out) {
  // Walks backwards from the end: for a log line, the JSON line and two newlines, it drops the two
  // empty pieces and returns the JSON. The result is a view into the argument, which must outlive
  // it.
  while (!out.empty()) {
    std::size_t newline = out.rfind('\n');
    std::string_view line = newline == std::string_view::npos ? out : out.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8::trim(line).empty()) return line;
    if (newline == std::string_view::npos) break;
    out = out.substr(0, newline);
  }
  return {};
}

std::string exit_code_text(const process::Outcome& outcome) {
  // "Some(n)" and "None" are the fixed wording of this failure text: part of the contract.
  if (outcome.exit_code) return "Some(" + std::to_string(*outcome.exit_code) + ")";
  return "None";
}

// An error "x" with a hint "y" reads x（y）. A missing or non-text error leaves the default wording,
// and a hint is still added to that.
std::string failure_text(const Json& answer) {
  std::string text = "未知错误";
  if (!answer.is_object()) return text;
  if (auto error = answer.find("error"); error != answer.end() && error->is_string()) {
    text = error->get<std::string>();
  }
  if (auto hint = answer.find("hint");
      hint != answer.end() && hint->is_string() && !hint->get_ref<const std::string&>().empty()) {
    text += "（" + hint->get<std::string>() + "）";
  }
  return text;
}

// Whole seconds are shown as such, 20000 ms as 20 秒; a bound like 1500 ms stays in milliseconds,
// so rounding cannot misstate it.
std::string seconds_text(std::chrono::milliseconds bound) {
  auto whole = std::chrono::duration_cast<seconds>(bound).count();
  if (seconds(whole) == bound) return std::to_string(whole) + " 秒";
  return std::to_string(bound.count()) + " 毫秒";
}

}  // namespace

std::string overflow_text(std::string_view subcommand, process::Stream stream) {
  const char* name = stream == process::Stream::Out ? "标准输出" : "标准错误";
  return "tidedeck-manager " + std::string(subcommand) + " 的" + name + "超过 " +
         utf8::size_text(process::kDefaultMaxOutput) + "，已终止";
}

namespace {

// How long each subcommand may run, and why.
constexpr RunBound kRunBounds[] = {
    // May first stop a stale console, then waits up to 15 s for the new one to answer.
    {"start", seconds(60)},
    {"stop", seconds(30)},
    {"status", seconds(20)},
    // Provider detection asks a few local programs for their versions.
    {"config", seconds(30)},
    // May wait for the user to answer a permission dialog.
    {"scan", seconds(120)},
    {"telemetry", seconds(20)},
};

}  // namespace

std::span<const RunBound> run_bounds() {
  return kRunBounds;
}

std::chrono::milliseconds run_bound(std::string_view subcommand) {
  for (const RunBound& entry : kRunBounds) {
    if (entry.subcommand == subcommand) return entry.bound;
  }
  return kOtherRunBound;
}

std::string timeout_text(std::string_view subcommand, std::chrono::milliseconds bound) {
  return "tidedeck-manager " + std::string(subcommand) + " 超过 " + seconds_text(bound) +
         "仍未结束，已终止";
}

std::string start_failure_text(const fs::path& node, std::string_view system_text) {
  return "无法启动 tidedeck-manager（" + node.string() + "）：" + std::string(system_text);
}

std::expected<ManagerLaunch, std::string> prepare_launch(
    const ManagerSetup& setup, const std::vector<std::string>& arguments) {
  auto node = choose_node(setup.node);
  if (!node) return std::unexpected(node.error());
  auto script = locate_script(setup);
  if (!script) return std::unexpected("找不到 tidedeck-manager.js（App 包资源与开发目录都不存在）");
  auto search_path = child_search_path(*node, setup.node.path);
  if (!search_path) return std::unexpected(search_path.error());
  std::vector<std::string> child_args{script->string()};
  child_args.insert(child_args.end(), arguments.begin(), arguments.end());
  return ManagerLaunch{.node = *node,
                       .launch = {.program = node->string(),
                                  .args = std::move(child_args),
                                  .environment = process::environment_with("PATH", *search_path)}};
}

ManagerSetup ManagerSetup::from(Desktop& app) {
  auto resources = app.resource_dir();
  std::optional<fs::path> resource_dir;
  // Without a resource folder the field stays empty, and both choose_node and locate_script skip
  // their bundled paths.
  if (resources) resource_dir = *resources;
  return ManagerSetup{
      .node = NodeSearch::from_environment(std::move(resource_dir)),
      .development_script =
          fs::path(CORVANTA_NATIVE_SOURCE_DIR) / ".." / ".." / "app-tools" / kScriptName,
  };
}

CommandResult run_manager(const ManagerSetup& setup, const std::vector<std::string>& arguments) {
  auto prepared = prepare_launch(setup, arguments);
  if (!prepared) return fail(prepared.error());
  std::string subcommand = arguments.empty() ? std::string() : arguments.front();
  auto bound = setup.bound.value_or(run_bound(subcommand));
  prepared->launch.timeout = bound;
  auto outcome = process::run(prepared->launch);
  if (!outcome.started) return fail(start_failure_text(prepared->node, outcome.start_error));
  if (outcome.timed_out) return fail(timeout_text(subcommand, bound));
  if (outcome.overflowed) {
    return fail(overflow_text(subcommand, *outcome.overflowed));
  }

  return read_outcome(outcome);
}

CommandResult read_outcome(const process::Outcome& outcome) {
  std::string out = utf8::decode_lossy(outcome.out);
  std::string err = utf8::decode_lossy(outcome.err);
  auto parsed = parse_json(answer_line(out));
  // Fails even on exit code 0, since there is no answer to return; the ends of both streams go
  // into the text to show what was printed instead.
  if (!parsed) {
    return fail("tidedeck-manager 输出异常（退出码 " + exit_code_text(outcome) + "）。stdout：" +
                tail(out) + "；stderr：" + tail(err));
  }
  Json answer = std::move(*parsed);
  bool succeeded = outcome.succeeded();
  // Both the exit status and "ok" must agree: {"ok": true} with exit code 1 is a failure. When
  // "ok" is absent or not a boolean, or the answer is no object, the exit status decides alone.
  if (answer.is_object()) {
    if (auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean()) {
      succeeded = succeeded && ok->get<bool>();
    }
  }
  if (succeeded) return answer;
  return fail(failure_text(answer));
}

namespace {
std::atomic<ResidentManager*> g_resident{nullptr};
}

void use_resident(ResidentManager* resident) {
  g_resident.store(resident);
}

CommandResult run_manager(Desktop& app, const std::vector<std::string>& arguments) {
  ResidentManager* resident = g_resident.load();
  if (resident && !arguments.empty() && resident_serves(arguments.front())) {
    return resident->run(ManagerSetup::from(app), arguments);
  }
  return run_manager(ManagerSetup::from(app), arguments);
}

}  // namespace corvanta::manager
