#pragma once

// Making a new project on disk, and renaming the open project's file within its folder.

#include "lib/application.h"
#include "platform/json.h"
#include "project/current.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvo_studio_lib::project {

// What the New-Project wizard hands over.
struct NewProject {
    std::string dir;
    std::string kpj;
    std::string chip;
    Json rcc; // an object, in the page's key order
};

// All four fields are required and rcc must be an object; the errors are the JSON reader's.
std::expected<NewProject, std::string> new_project_from_value(const platform::json::Value& value);

// The source a new project starts from.
inline constexpr std::string_view STARTER_MAIN =
    "import korvo\n\n\ndef main():\n    while True:\n        korvo.delay_ms(500)\n";

// A usable project-file name ends in ".kpj" after at least one character, does not start with a
// dot and holds no separator, colon or control character; otherwise "project.badKpj".
std::expected<void, std::string> check_kpj_name(std::string_view name);

// Renames without ever replacing what is at `to` (EEXIST then), also on file systems that cannot
// rename that way. Fails with the error number.
std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// Command bodies. create_project answers the new project file's path; rename_project the
// project's new record.
std::expected<Json, std::string> create_project(const NewProject& project);
std::expected<Json, std::string> rename_project(Application& application, Current& current,
                                                const std::string& kpj);

} // namespace korvo_studio_lib::project
