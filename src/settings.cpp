/*
 * Converts the settings between settings.json text, parsed JSON and the Settings struct, and reads
 * and writes the file. Text becomes settings through settings_from_text and settings_from_value,
 * so loading, parsing and the check before saving accept the same input. Changing settings and
 * saving them are separate steps: write_settings only turns old text into new text, and
 * write_settings_file puts text on disk. Most functions pass errors on, while load_settings
 * replaces them with defaults.
 */
#include "settings.h"

#include "i18n/i18n.h"
#include "platform/files.h"

#include <cerrno>

namespace korvo_studio_lib::settings {

namespace json = platform::json;
using i18n::translate;

namespace {

std::expected<KorvoCommand, std::string> korvo_from_value(const json::Value& value)
{
    // The record is read by position, so the indexes below must follow this order. A missing
    // member is a null pointer and leaves the default in place.
    static constexpr json::Field fields[] = {{"program"}, {"args"}, {"env"}};
    auto record = json::read_record(value, "struct KorvoCommand", fields);
    if (!record)
        return std::unexpected(record.error());
    KorvoCommand korvo;
    if (const auto* program = (*record)[0]) {
        auto text = json::as_string(*program);
        if (!text)
            return std::unexpected(text.error());
        korvo.program = std::move(*text);
    }
    if (const auto* args = (*record)[1]) {
        auto list = json::as_string_list(*args);
        if (!list)
            return std::unexpected(list.error());
        korvo.args = std::move(*list);
    }
    if (const auto* env = (*record)[2]) {
        auto map = json::as_string_map(*env);
        if (!map)
            return std::unexpected(map.error());
        korvo.env = std::move(*map);
    }
    return korvo;
}

// Sets name to value, or removes it when value is the default.
void set_or_remove(Json& object, const char* name, const std::string& value, std::string_view fallback)
{
    // A default is left out of the file because reading a missing member gives it back, as with
    // "en" for the language.
    if (value != fallback)
        object[name] = value;
    else
        object.erase(name);
}

} // namespace

std::expected<std::filesystem::path, std::string> settings_path(const Application& application)
{
    auto directory = application.config_dir();
    if (!directory)
        return std::unexpected(translate("config.noDir", {{"error", directory.error()}}));
    return *directory / "settings.json";
}

std::expected<Settings, std::string> settings_from_value(const json::Value& value)
{
    static constexpr json::Field fields[] = {{"korvo"}, {"toolchain"}, {"probeRs"}, {"language"}};
    auto record = json::read_record(value, "struct Settings", fields);
    if (!record)
        return std::unexpected(record.error());
    Settings settings;
    if (const auto* korvo = (*record)[0]) {
        auto command = korvo_from_value(*korvo);
        if (!command)
            return std::unexpected(command.error());
        settings.korvo = std::move(*command);
    }
    // Must list the targets in the order of `fields` from its second entry: i = 0 pairs toolchain
    // with record member 1, i = 2 pairs language with member 3.
    std::string* texts[] = {&settings.toolchain, &settings.probe_rs, &settings.language};
    for (std::size_t i = 0; i < 3; ++i) {
        if (const auto* member = (*record)[i + 1]) {
            auto text = json::as_string(*member);
            if (!text)
                return std::unexpected(text.error());
            *texts[i] = std::move(*text);
        }
    }
    return settings;
}

std::expected<Settings, std::string> settings_from_text(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return std::unexpected(value.error());
    return settings_from_value(*value);
}

Settings load_settings(const Application& application)
{
    auto path = settings_path(application);
    if (!path)
        return {};
    auto text = platform::read_text_file(*path);
    if (!text)
        return {};
    // One member of the wrong type discards the whole file's settings, not just that member.
    return settings_from_text(*text).value_or(Settings{});
}

// Writes every member, defaults included, unlike write_settings, which leaves defaults out.
Json settings_to_json(const Settings& settings)
{
    // Starts as an object so that an empty environment becomes {} and not null.
    Json env = Json::object();
    for (const auto& [name, value] : settings.korvo.env)
        json::append_member(env, name, value);
    return Json{{"korvo", {{"program", settings.korvo.program}, {"args", settings.korvo.args}, {"env", env}}},
                {"toolchain", settings.toolchain},
                {"probeRs", settings.probe_rs},
                {"language", settings.language}};
}

std::expected<Json, std::string> parse_settings(std::string_view text)
{
    auto settings = settings_from_text(text);
    if (!settings)
        return std::unexpected(settings.error());
    return settings_to_json(*settings);
}

// Edits the given document instead of building a new one, so members not named here survive. The
// result is the new text as a JSON string; nothing is saved.
std::expected<Json, std::string> write_settings(std::string_view text, const Settings& settings)
{
    auto value = json::parse(text);
    if (!value)
        return std::unexpected(value.error());
    // The array form that settings_from_value can read is refused here, since members are set and
    // erased by name.
    if (!value->is_object())
        return std::unexpected(json::invalid_type(*value, "a map"));
    Json document = json::to_json(*value);
    document.erase("recent");
    document.erase("flashOnly");

    // Anything but an object under "korvo" is replaced by an empty one. The contains test comes
    // first because indexing a missing key would insert it.
    Json korvo = document.contains("korvo") && document["korvo"].is_object() ? document["korvo"] : Json::object();
    set_or_remove(korvo, "program", settings.korvo.program, "");
    if (!settings.korvo.args.empty())
        korvo["args"] = settings.korvo.args;
    else
        korvo.erase("args");
    if (!settings.korvo.env.empty()) {
        // The environment is rebuilt whole, so variables no longer in the settings disappear from
        // the text.
        Json env = Json::object();
        for (const auto& [name, variable] : settings.korvo.env)
            json::append_member(env, name, variable);
        korvo["env"] = std::move(env);
    } else {
        korvo.erase("env");
    }
    // With no members left the key itself goes, so an all-default command leaves no empty object
    // behind.
    if (korvo.empty())
        document.erase("korvo");
    else
        document["korvo"] = std::move(korvo);

    set_or_remove(document, "toolchain", settings.toolchain, "");
    set_or_remove(document, "probeRs", settings.probe_rs, "");
    // The fallback must match the default of Settings::language; if they differed, a left-out
    // language would be read back as another one.
    set_or_remove(document, "language", settings.language, "en");
    return document.dump(2) + "\n";
}

// A missing file gives an empty object as text. The content is not parsed, so invalid JSON also
// reaches the caller as it is.
std::expected<Json, std::string> read_settings_file(const Application& application)
{
    auto path = settings_path(application);
    if (!path)
        return std::unexpected(path.error());
    std::string text = "{}\n";
    std::error_code error;
    bool exists = std::filesystem::exists(*path, error);
    // When the existence test itself fails, the read is still tried, so the caller gets an error
    // and not an empty document that hides the file.
    if (exists || error) {
        auto content = platform::read_text_file(*path);
        if (!content)
            return std::unexpected(
                translate("common.readFailed", {{"path", "settings.json"}, {"error", content.error()}}));
        text = std::move(*content);
    }
    return Json{{"path", platform::path_text(*path)}, {"text", text}};
}

std::expected<Json, std::string> write_settings_file(const Application& application, std::string_view text)
{
    // Checked before anything touches the disk, so invalid text leaves the existing file as it
    // was. The parsed result is dropped and the text is stored exactly as given.
    if (auto settings = settings_from_text(text); !settings)
        return std::unexpected(translate("settings.invalid", {{"error", settings.error()}}));
    auto path = settings_path(application);
    if (!path)
        return std::unexpected(path.error());
    auto directory = path->parent_path();
    // The directory has to exist before the file can be put in it, as on a first save.
    if (auto made = platform::create_directories(directory); !made)
        return std::unexpected(
            translate("common.mkdirFailed", {{"path", platform::path_text(directory)}, {"error", made.error()}}));
    if (auto written = platform::replace_file(*path, text); !written)
        return std::unexpected(translate("common.saveFailed", {{"path", "settings.json"}, {"error", written.error()}}));
    return nullptr;
}

} // namespace korvo_studio_lib::settings
