#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The texts the installer builds: the command line handed to the administrator prompt and the
// failure text made from the script's output.
namespace corvanta::installer {

// One single-quoted shell word: every ' becomes '"'"' and the whole is wrapped in '…'.
std::string shell_quote(std::string_view word);

// Escapes a line for an AppleScript string literal: backslashes doubled, then \ before each ".
std::string applescript_escape(std::string_view line);

// The shell line that runs the installer script with the resource folder as its one argument.
// Both paths are taken as text, invalid UTF-8 replaced by U+FFFD.
std::string install_command_line(const std::filesystem::path& script,
                                 const std::filesystem::path& resource_dir);

// do shell script "…" with administrator privileges, around the escaped line.
std::string administrator_applescript(std::string_view command_line);

// How pkexec's prompt failed, from its standard error.
enum class PromptFailure {
  None,           // no failure of the prompt named (a dismissed dialog says nothing of use)
  NoAgent,        // no authentication agent runs in this session
  NotAuthorized,  // polkit refused: the user may not become administrator
};
PromptFailure prompt_failure(std::string_view standard_error);

// The texts for those failures, each with the command an administrator can run by hand.
std::string no_agent_text(const std::filesystem::path& script,
                          const std::filesystem::path& resource_dir);
std::string not_authorized_text(const std::filesystem::path& script,
                                const std::filesystem::path& resource_dir);

// Whether the authorization prompt's standard error says the user pressed Cancel.
bool reports_cancel(std::string_view standard_error);

// "安装失败：{stderr}" and, when standard output has any text, "（{its first 300 characters}）".
std::string install_failure_text(std::string_view standard_error, std::string_view standard_output);

}  // namespace corvanta::installer
