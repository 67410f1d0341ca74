#pragma once

// The checks of a project file that the build and the language server share: the file's own
// problems, the chip, the clock settings against the chip line, the options and the entry file.

#include "catalog.h"
#include "clock_check.h"
#include "project_file.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_standin {

struct ProjectCheck {
    ProjectRead read = {};
    const Chip* chip = nullptr;
    const ClockLine* line = nullptr;
    ClockReport clocks = {};
    Diagnostics diagnostics = {}; // positions in the project file, in the order found
    bool entry_ok = false;
};

ProjectCheck check_project(std::string_view text, const std::filesystem::path& directory);

} // namespace korvo_standin
