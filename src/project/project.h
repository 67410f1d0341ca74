#pragma once

// The open project: reading a project file into its record, the record's JSON form and the
// command that opens a project.

#include "lib/application.h"
#include "project/current.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvo_studio_lib::project {

// The record's defaults when the project file does not say, or cannot be read as settings.
inline constexpr std::string_view DEFAULT_ENTRY = "main.py";
inline constexpr std::string_view DEFAULT_BUILD_PATH = "build";

// The project-file commands reach the open project only through this.
Current& current_state(Application& application);

// A copy of the open project, or "No project is open".
std::expected<Project, std::string> current_project(Current& current);

// Only a file that cannot be read as UTF-8 text fails; any problem with its content gives the
// defaults.
std::expected<Project, std::string> read_project(const std::filesystem::path& path);

// The reply of the commands that answer a project: {dir, kpj, name, chip, entry, buildPath}.
std::expected<Json, std::string> resolve_project(const std::expected<Project, std::string>& project);

// Command body.
std::expected<Json, std::string> open_project(Application& application, Current& current,
                                              const std::string& path);

} // namespace korvo_studio_lib::project
