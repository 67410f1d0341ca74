/*
 * Keeps a small state record, recent paths and a flash-only flag, as JSON in the configuration
 * directory. Reading tries state.json first, then the same keys in settings.json, then defaults,
 * so it yields a usable State even when the files are missing or malformed. Writing goes to
 * state.json alone. Nothing is cached between calls: a change is made by reading the state,
 * editing the copy and passing it to save_state.
 */
#include "state.h"

#include "i18n/i18n.h"
#include "platform/files.h"
#include "platform/json.h"

#include <algorithm>

namespace korvo_studio_lib::state {

namespace json = platform::json;
using i18n::translate;

namespace {

// Applied when a path is remembered; a longer list read from disk is not cut at load.
constexpr std::size_t max_recent = 10;

// A missing key keeps its default, but a present key of the wrong type rejects the whole text, so
// the caller moves on to its next source.
std::optional<State> state_from_text(std::string_view text)
{
    auto value = json::parse(text, json::Positions::Drop);
    if (!value)
        return std::nullopt;
    // The order matters: the record is indexed by position below, recent at 0 and flashOnly at 1.
    static constexpr json::Field fields[] = {{"recent"}, {"flashOnly"}};
    auto record = json::read_record(*value, "struct State", fields);
    if (!record)
        return std::nullopt;
    State state;
    if (const auto* recent = (*record)[0]) {
        auto list = json::as_string_list(*recent);
        if (!list)
            return std::nullopt;
        state.recent = std::move(*list);
    }
    if (const auto* flash_only = (*record)[1]) {
        auto flag = json::as_bool(*flash_only);
        if (!flag)
            return std::nullopt;
        state.flash_only = *flag;
    }
    return state;
}

} // namespace

std::expected<std::filesystem::path, std::string> config_file_path(const Application& application,
                                                                   std::string_view file_name)
{
    auto directory = application.config_dir();
    if (!directory)
        return std::unexpected(translate("config.noDir", {{"error", directory.error()}}));
    return *directory / file_name;
}

// An unknown directory, an unreadable file and bad content all give the same empty result, without
// a reason.
std::optional<State> load_state(const Application& application, std::string_view file_name)
{
    auto path = config_file_path(application, file_name);
    if (!path)
        return std::nullopt;
    auto text = platform::read_text_file(*path);
    if (!text)
        return std::nullopt;
    return state_from_text(*text);
}

State read_state(const Application& application)
{
    if (auto state = load_state(application, "state.json"))
        return *state;
    if (auto state = load_state(application, "settings.json"))
        return *state;
    return {};
}

std::string state_text(const State& state)
{
    // These key names must match the ones state_from_text looks up, or saved values would silently
    // fall back to defaults.
    return Json{{"recent", state.recent}, {"flashOnly", state.flash_only}}.dump(2);
}

std::expected<void, std::string> save_state(const Application& application, const State& state)
{
    auto path = config_file_path(application, "state.json");
    if (!path)
        return std::unexpected(path.error());
    auto directory = path->parent_path();
    // The directory may not exist yet on a first save, so it is made before the file is written.
    if (auto made = platform::create_directories(directory); !made)
        return std::unexpected(
            translate("common.mkdirFailed", {{"path", platform::path_text(directory)}, {"error", made.error()}}));
    if (auto written = platform::replace_file(*path, state_text(state)); !written)
        return std::unexpected(translate("common.saveFailed", {{"path", "state.json"}, {"error", written.error()}}));
    return {};
}

void remember_recent(State& state, const std::string& path)
{
    // Erasing first keeps the path from appearing twice: remembering c in [a, b, c] gives [c, a,
    // b]. The argument must not refer to an element of the list, since the erase shifts elements
    // before the insert reads it.
    std::erase(state.recent, path);
    state.recent.insert(state.recent.begin(), path);
    if (state.recent.size() > max_recent)
        state.recent.resize(max_recent);
}

void rename_recent(State& state, const std::string& old_path, const std::string& new_path)
{
    std::replace(state.recent.begin(), state.recent.end(), old_path, new_path);
}

Json get_state(const Application& application)
{
    auto state = read_state(application);
    return Json{{"recent", state.recent}, {"flashOnly", state.flash_only}};
}

std::expected<Json, std::string> set_flash_only(const Application& application, bool flash_only)
{
    // Starting from the stored state keeps the recent list; values found only in settings.json are
    // thereby carried into state.json.
    auto state = read_state(application);
    state.flash_only = flash_only;
    if (auto saved = save_state(application, state); !saved)
        return std::unexpected(saved.error());
    return nullptr;
}

} // namespace korvo_studio_lib::state
