#pragma once

// `korvo build NAME.kpj`: checks the project file, the chip, the clock settings and every module,
// prints the problems as path:line:column, and writes the placeholder firmware as Intel HEX.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvo_standin {

struct BuildRequest {
    std::filesystem::path directory; // the project directory
    std::string kpj_name;            // the project file's name in it
    bool colour = false;             // ANSI colours for a terminal
    std::optional<std::string> toolchain = {};
    unsigned step_delay_ms = 0; // a pause per step, so that a build can be watched and stopped
    std::function<void(std::string_view)> write = {}; // receives whole lines; called from several threads
};

// 0 on success, 1 when the project has errors.
int run_build(const BuildRequest& request);

// The text every build starts with.
std::string build_banner();

} // namespace korvo_standin
