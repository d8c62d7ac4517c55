// What the largest answer each daemon command allows costs to read: parsing (with the value
// count checked first) and the JSON text the page receives, on one thread, for the three worst
// shapes that fit the caps: a flat string, many numbers, and many empty objects.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/client.hpp"
#include "daemon/commands.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using corvanta::daemon::Request;

// A text of exactly `bytes` bytes whose values are `values` of `item`, padded with a string.
std::string shaped(std::size_t bytes, std::size_t values, const std::string& item) {
  std::string text = R"({"p":[)";
  for (std::size_t i = 0; i + 3 < values; ++i) text += (i ? "," : "") + item;
  text += R"(],"s":")";
  text += std::string(bytes - text.size() - 2, 'x');
  return text + "\"}";
}

double median_ms(const std::string& body, const corvanta::daemon::AnswerBounds& bounds) {
  std::vector<double> ms;
  for (int i = 0; i < 15; ++i) {
    auto start = Clock::now();
    auto value = corvanta::daemon::read_answer(200, body, bounds);
    std::string text = value ? corvanta::to_json_text(*value) : value.error();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (text.empty()) std::printf("?");
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  namespace d = corvanta::daemon;
  const std::pair<const char*, const Request*> commands[] = {{"daemon_status", &d::kStatus},
                                                             {"daemon_doctor", &d::kDoctor},
                                                             {"daemon_services", &d::kServices},
                                                             {"daemon_connect", &d::kConnect}};
  for (const auto& [name, request] : commands) {
    const auto& caps = request->answer;
    for (const auto& [shape, item] :
         {std::pair{"flat string", std::string()}, std::pair{"numbers", std::string("0")},
          std::pair{"empty objects", std::string("{}")}}) {
      std::size_t values = item.empty() ? 3 : caps.max_values;
      std::string body = shaped(caps.max_bytes, values, item);
      double ms = median_ms(body, caps);
      std::printf("%-16s %-14s %7zu KiB %6zu values  median %7.2f ms  (%.4f %% of %lld s)\n", name,
                  shape, body.size() >> 10, values, ms,
                  100.0 * ms / 1000.0 / static_cast<double>(request->time_limit.count()),
                  static_cast<long long>(request->time_limit.count()));
    }
  }
}
