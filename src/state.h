#pragma once

#include "lib/application.h"

#include <optional>
#include <string>
#include <vector>

namespace korvo_studio_lib::state {

// What the program remembers between runs that is not a setting.
struct State {
    std::vector<std::string> recent;
    bool flash_only = false;
};

std::expected<std::filesystem::path, std::string> config_file_path(const Application& application,
                                                                   std::string_view file_name);
std::optional<State> load_state(const Application& application, std::string_view file_name);
// state.json, else the same keys of settings.json, else the defaults.
State read_state(const Application& application);
std::expected<void, std::string> save_state(const Application& application, const State& state);
// The text save_state writes.
std::string state_text(const State& state);

void remember_recent(State& state, const std::string& path);
void rename_recent(State& state, const std::string& old_path, const std::string& new_path);

// Command bodies.
Json get_state(const Application& application);
std::expected<Json, std::string> set_flash_only(const Application& application, bool flash_only);

} // namespace korvo_studio_lib::state
