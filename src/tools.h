#pragma once

#include "lib/application.h"
#include "settings.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvo_studio_lib::tools {

// The two places shipped tools are looked for.
struct ShippedDirs {
    std::optional<std::filesystem::path> resource;
    std::optional<std::filesystem::path> exe;
};

// Pairs applied in order on top of the program's own environment; a later pair wins.
using EnvList = std::vector<std::pair<std::string, std::string>>;

ShippedDirs shipped_dirs(const Application& application);
std::optional<std::filesystem::path> shipped_korvo(const std::optional<std::filesystem::path>& resource);
std::optional<std::filesystem::path> shipped_toolchain(const std::optional<std::filesystem::path>& resource);
std::optional<std::filesystem::path> shipped_probe_rs(const std::optional<std::filesystem::path>& exe);

settings::KorvoCommand resolve_korvo_command(const settings::KorvoCommand& configured, const ShippedDirs& dirs);
settings::KorvoCommand korvo_command(const Application& application);
void append_env(EnvList& list, const std::map<std::string, std::string>& env);

// The toolchain a build hands to korvo, if any; the probe-rs program a flash runs.
std::optional<std::string> resolve_toolchain(const settings::Settings& settings, const ShippedDirs& dirs);
std::string resolve_probe_rs(const settings::Settings& settings, const ShippedDirs& dirs);

// The project-file name as korvo's argument: a name that begins with "-" would be read as an
// option, so it goes as "./NAME", the same file.
std::string project_file_argument(const std::string& kpj);

// Command body.
Json bundled_tools(const Application& application);

} // namespace korvo_studio_lib::tools
