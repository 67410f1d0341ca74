#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace korvo_studio_lib {

// Names the configuration folder.
inline constexpr std::string_view application_identifier = "dev.korvo.studio";

// XDG_CONFIG_HOME when it is absolute, else ~/.config; joined with the application identifier.
std::expected<std::filesystem::path, std::string> resolve_config_dir();
std::expected<std::filesystem::path, std::string> resolve_home_dir();
// The running executable, from /proc/self/exe.
std::expected<std::filesystem::path, std::string> resolve_executable_path();
// "resources" beside the executable (the build tree), else ../share/korvo-studio (installed).
std::expected<std::filesystem::path, std::string> resolve_resource_dir(const std::filesystem::path& executable);

} // namespace korvo_studio_lib
