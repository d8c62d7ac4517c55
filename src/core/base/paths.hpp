#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvanta {

// The value of HOME, or "/" when it is not set.
std::filesystem::path home_folder();

// The running executable's path, or the system's description of why it cannot be had.
std::expected<std::filesystem::path, std::string> current_executable_path();

// The resource folder of a program installed or built at `executable`: <prefix>/share/corvanta
// beside its bin/ folder (the build tree has the same shape).
std::expected<std::filesystem::path, std::string> resource_dir_for(
    const std::filesystem::path& executable);

}  // namespace corvanta
