#include "daemon/account_check.hpp"

#include <unistd.h>

#include <charconv>

#include "daemon/listener.hpp"

namespace corvanta::daemon {

namespace {

constexpr const char* kNotLoopback =
    "只检查本机回环地址上的账号服务（http://127.0.0.1、localhost 或 [::1]）";

}  // namespace

CommandResult check_account_service(std::string_view url, std::string_view program) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return fail(kNotLoopback);
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  auto colon = rest.rfind(':');
  if (colon == rest.npos) return fail(kNotLoopback);
  std::string_view host = rest.substr(0, colon);
  std::string_view digits = rest.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return fail(kNotLoopback);
  }
  bool v4 = host == "127.0.0.1" || host == "localhost";
  bool v6 = host == "[::1]" || host == "localhost";  // localhost may be either
  if (!v4 && !v6) return fail(kNotLoopback);

  TrustedListener trusted{.service_uid = std::nullopt,
                          .own_uid = geteuid(),
                          .program = program,
                          .name = "本机账号服务"};
  bool answered = false;
  for (bool ipv6 : {false, true}) {
    if (ipv6 ? !v6 : !v4) continue;
    auto checked = check_loopback_port(ipv6, static_cast<std::uint16_t>(port), trusted);
    if (!checked) {
      return fail("账号服务地址 " + std::string(url) + " 上的监听者不可信：" + checked.error() +
                  "（未发送邮箱和密码）");
    }
    answered = answered || *checked;
  }
  if (!answered) {
    return fail("本机账号服务未运行（" + std::string(url) +
                " 无人监听）：请先启动开发环境（scripts/run.sh）");
  }
  return Json{{"ok", true}};
}

}  // namespace corvanta::daemon
