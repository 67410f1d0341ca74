#pragma once

#include "lib/application.h"
#include "platform/json.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace korvo_studio_lib::settings {

// How to run the korvo tool: the program, leading arguments and added environment.
struct KorvoCommand {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

struct Settings {
    KorvoCommand korvo;
    std::string toolchain;
    std::string probe_rs;
    std::string language = "en";
};

std::expected<std::filesystem::path, std::string> settings_path(const Application& application);

// Reads settings from a parsed value (object or array form, missing members defaulted).
std::expected<Settings, std::string> settings_from_value(const platform::json::Value& value);
// The JSON reader's message (with line and column) on failure.
std::expected<Settings, std::string> settings_from_text(std::string_view text);
// Never fails: any problem gives the defaults.
Settings load_settings(const Application& application);

Json settings_to_json(const Settings& settings);

// Command bodies.
std::expected<Json, std::string> parse_settings(std::string_view text);
std::expected<Json, std::string> write_settings(std::string_view text, const Settings& settings);
std::expected<Json, std::string> read_settings_file(const Application& application);
std::expected<Json, std::string> write_settings_file(const Application& application, std::string_view text);

} // namespace korvo_studio_lib::settings
