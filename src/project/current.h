#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace korvo_studio_lib::project {

// The open project. Every reader gets its own copy.
struct Project {
    std::filesystem::path dir;
    std::string kpj;
    std::string name;
    std::string chip;
    std::string entry;
    std::string build_path;
};

// At most one open project; nothing ever clears it.
struct Current {
    std::mutex mutex;
    std::optional<Project> project;
};

} // namespace korvo_studio_lib::project
