#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvo_studio_lib {

// What a restart runs: the same executable (or the file APPIMAGE names), the original arguments
// and the original environment.
struct RestartPlan {
    std::string program;
    std::vector<std::string> arguments; // argv, program name first
    std::vector<std::string> environment;
};

RestartPlan restart_plan(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment);

// Starts the plan as a new process with every inherited descriptor above 2 closed; true when it
// started.
bool spawn_detached(const RestartPlan& plan);

} // namespace korvo_studio_lib
