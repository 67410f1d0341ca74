#pragma once

// The project file (".kpj"): reading its settings and writing settings back into its text while
// keeping everything else the user wrote.

#include "platform/json.h"
#include "platform/toml.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_studio_lib::kpj {

using Json = nlohmann::ordered_json;
namespace toml = platform::toml;

// The build table: options for the korvo tool's compiler and linker.
struct Build {
    std::string optimize = "Os";
    bool debug = true;
    std::uint32_t jobs = 0;
    std::uint32_t stack_size = 1024;
    std::uint32_t heap_size = 512;
    std::vector<std::string> c_flags;
    std::vector<std::string> ld_flags;

    bool operator==(const Build&) const = default;
};

struct KpjSettings {
    std::string chip;
    std::string entry;
    // A JSON object in its own key order; none leaves the file's rcc table alone when writing.
    std::optional<Json> rcc;
    Build build;
};

// The project table as the settings read it.
struct ProjectKeys {
    std::string chip;
    std::string entry = "main.py";
};

// The project table as opening a project reads it; the defaults are the project record's.
struct KpjProject {
    std::optional<std::string> chip;
    std::optional<std::string> entry;
    std::optional<std::string> build_path;
};

// What kpj_from_toml reads. The rcc items point into the document that was read.
struct KpjContent {
    ProjectKeys project;
    std::map<std::string, const toml::Item*> rcc;
    Build build;
};

// --- reading ------------------------------------------------------------------------------------------

// The project, rcc and build tables of a parsed file; other keys are skipped. Fails with the reader's
// message, which names the expected type ("struct ProjectKeys", "struct Build").
std::expected<KpjContent, std::string> kpj_from_toml(const toml::Table& root);

// Never fails: NaN and the infinities become null, date-times their text, tables objects with their
// keys in ascending byte order.
Json toml_to_json(const toml::Item& item);
Json toml_to_json(const toml::Value& value);
Json toml_to_json(const toml::Table& table);

Json build_to_json(const Build& build);

// The settings of a project file's text as {chip, entry, rcc, build}. Fails with the TOML reader's
// message alone, without its position.
std::expected<Json, std::string> parse_kpj(std::string_view text);

// Nothing when the text is not TOML, has no project table, or holds one of the three keys with a
// value that is not a string.
std::optional<KpjProject> kpj_project_from_text(std::string_view text);

// --- JSON arguments ---------------------------------------------------------------------------------

// Each field under its camelCase or snake_case name, at most once; missing fields take defaults.
std::expected<Build, std::string> build_from_value(const platform::json::Value& value);
// chip, entry and build are required; rcc is an object, null or absent.
std::expected<KpjSettings, std::string> kpj_settings_from_value(const platform::json::Value& value);
// Exactly a JSON object, in its key order.
std::expected<Json, std::string> rcc_from_json(const platform::json::Value& value);

// --- writing ------------------------------------------------------------------------------------------

// The equality that decides whether a value is left as written: strings, integers, booleans and
// arrays of those by value; floats, date-times and tables never count as the same.
bool same_toml_value(const toml::Value& a, const toml::Value& b);

// The top-level table `key` of the document, created when missing; fails with "project.notTable".
std::expected<toml::Table*, std::string> kpj_table(toml::Document& document, std::string_view key);

// Sets `key` unless it already holds the same value; a missing key equal to `fallback` is not
// written at all.
void set_kpj_value(toml::Document& document, toml::Table& table, std::string_view key, toml::Value value,
                   const std::optional<toml::PlainValue>& fallback = std::nullopt);

// Writes the settings into the text. A byte-order mark is dropped and line ends come back as LF.
std::expected<std::string, std::string> edit_kpj(std::string_view text, const KpjSettings& settings);

// The command body: the edited text, or the edit's error.
std::expected<std::string, std::string> write_kpj(std::string_view text, const KpjSettings& settings);

} // namespace korvo_studio_lib::kpj
