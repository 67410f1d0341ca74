/*
 * Reads a project's TOML text into settings and writes settings back by editing the parsed
 * document in place. Settings arrive from TOML through kpj_from_toml or from JSON through
 * kpj_settings_from_value, and both paths fill Build by position in the build_fields table.
 * Writing goes through edit_kpj, which leaves a value alone when it already equals the setting, so
 * the file keeps its own spelling of it. Errors are strings in std::expected; the first one ends
 * the work, and a failed edit returns no text, so a half-applied document never gets out.
 */
#include "kpj/kpj.h"

#include "i18n/i18n.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvo_studio_lib::kpj {

namespace json = platform::json;

namespace {

// What a value is, in the words of the reader's messages ("integer `5`", "string \"x\"").
std::string describe(const toml::Value& value) {
    switch (value.kind()) {
    case toml::Kind::String:
        // Dumping through JSON adds the quotes and escapes. The replace handler matters because
        // the default one throws on bytes that are not UTF-8, which would turn an error message
        // into an exception.
        return "string " +
               Json(std::string(value.string())).dump(-1, ' ', false, Json::error_handler_t::replace);
    case toml::Kind::Integer:
        return "integer `" + std::to_string(value.integer()) + "`";
    case toml::Kind::Float:
        return "floating point `" + toml::render(value.floating()) + "`";
    case toml::Kind::Boolean:
        return value.boolean() ? "boolean `true`" : "boolean `false`";
    case toml::Kind::Array:
        return "sequence";
    case toml::Kind::Table:
        return "map";
    default:
        return "datetime `" + value.date_time().to_string() + "`";
    }
}

std::string describe(const toml::Item& item) {
    switch (item.type()) {
    case toml::Item::Type::Value:
        return describe(item.value());
    case toml::Item::Type::Table:
        return "map";
    case toml::Item::Type::ArrayOfTables:
        break;
    }
    // Only an array of tables leaves the switch, and it is named like an inline array.
    return "sequence";
}

std::string invalid_type(const std::string& what, std::string_view expected) {
    return "invalid type: " + what + ", expected " + std::string(expected);
}

// Null means either that the item is a table or array of tables, or that its value has another
// kind. is_value() is tested first, so value() is asked only of items that hold one. The result
// points into the item and lives no longer than it does.
const toml::Value* value_of_kind(const toml::Item& item, toml::Kind kind) {
    return item.is_value() && item.value().kind() == kind ? &item.value() : nullptr;
}

std::expected<std::string, std::string> string_from_toml(const toml::Item& item) {
    if (const toml::Value* value = value_of_kind(item, toml::Kind::String))
        return std::string(value->string());
    return std::unexpected(invalid_type(describe(item), "a string"));
}

std::expected<std::uint32_t, std::string> u32_from_toml(const toml::Item& item) {
    const toml::Value* value = value_of_kind(item, toml::Kind::Integer);
    if (value == nullptr)
        return std::unexpected(invalid_type(describe(item), "u32"));
    std::int64_t number = value->integer();
    // TOML integers are signed 64-bit, so the range is checked before the narrowing cast: -1 and
    // 4294967296 are refused as invalid values, while 1.0 has already failed above as an invalid
    // type.
    if (number < 0 || number > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected("invalid value: integer `" + std::to_string(number) + "`, expected u32");
    return static_cast<std::uint32_t>(number);
}

std::expected<std::vector<std::string>, std::string> strings_from_toml(const toml::Item& item) {
    std::vector<std::string> list;
    // An array of tables is treated as a sequence whose elements are maps: an empty one is an
    // empty list, and otherwise the first element fails with the same message an inline table in
    // an array gets, "invalid type: map, expected a string".
    if (item.type() == toml::Item::Type::ArrayOfTables) {
        if (!item.tables().empty())
            return std::unexpected(invalid_type("map", "a string"));
        return list;
    }
    const toml::Value* array = value_of_kind(item, toml::Kind::Array);
    if (array == nullptr)
        return std::unexpected(invalid_type(describe(item), "a sequence"));
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::Value& element = (*array)[i];
        if (element.kind() != toml::Kind::String)
            return std::unexpected(invalid_type(describe(element), "a string"));
        list.emplace_back(element.string());
    }
    return list;
}

// Keys the table lacks keep the defaults of ProjectKeys, an empty chip and "main.py" as entry.
// Other keys are skipped whatever they hold, but a chip or entry that is not a string fails the
// whole read.
std::expected<ProjectKeys, std::string> project_from_toml(const toml::Item& item) {
    const toml::Table* table = item.as_table();
    if (table == nullptr)
        return std::unexpected(invalid_type(describe(item), "struct ProjectKeys"));
    ProjectKeys keys;
    for (const auto& entry : *table) {
        std::string* target = entry.key == "chip" ? &keys.chip : entry.key == "entry" ? &keys.entry : nullptr;
        if (target == nullptr)
            continue;
        auto text = string_from_toml(entry.item);
        if (!text)
            return std::unexpected(text.error());
        *target = std::move(*text);
    }
    return keys;
}

// The camelCase name first: messages name it, JSON writes it.
constexpr json::Field build_fields[] = {
    {"optimize"},
    {"debug"},
    {"jobs"},
    {"stackSize", "stack_size"},
    {"heapSize", "heap_size"},
    {"cFlags", "c_flags"},
    {"ldFlags", "ld_flags"},
};

// The index is a position in build_fields: 2 is jobs, 3 stackSize, 4 heapSize. Anything else would
// read outside the array, so callers check the range first. Reordering build_fields means changing
// this function, flags_field and both functions that fill a Build.
std::uint32_t* size_field(Build& build, std::size_t index) {
    std::uint32_t* fields[] = {&build.jobs, &build.stack_size, &build.heap_size};
    return fields[index - 2];
}

// Takes 5 for cFlags and 6 for ldFlags; any index other than 5 yields ld_flags.
std::vector<std::string>* flags_field(Build& build, std::size_t index) {
    return index == 5 ? &build.c_flags : &build.ld_flags;
}

std::expected<Build, std::string> build_from_toml(const toml::Item& item) {
    const toml::Table* table = item.as_table();
    if (table == nullptr)
        return std::unexpected(invalid_type(describe(item), "struct Build"));
    Build build;
    // Marked by field, not by spelling, so stack_size next to stackSize counts as a duplicate. The
    // message uses the first name in build_fields either way: "duplicate field `stackSize`".
    bool seen[std::size(build_fields)] = {};
    for (const auto& entry : *table) {
        std::size_t index = 0;
        while (index < std::size(build_fields) && entry.key != build_fields[index].name &&
               entry.key != build_fields[index].alias)
            ++index;
        // No name or alias matched: an unknown key is skipped, not refused.
        if (index == std::size(build_fields))
            continue;
        if (seen[index])
            return std::unexpected("duplicate field `" + std::string(build_fields[index].name) + "`");
        seen[index] = true;
        if (index == 0) {
            auto text = string_from_toml(entry.item);
            if (!text)
                return std::unexpected(text.error());
            build.optimize = std::move(*text);
        } else if (index == 1) {
            const toml::Value* value = value_of_kind(entry.item, toml::Kind::Boolean);
            if (value == nullptr)
                return std::unexpected(invalid_type(describe(entry.item), "a boolean"));
            build.debug = value->boolean();
        } else if (index <= 4) {
            auto number = u32_from_toml(entry.item);
            if (!number)
                return std::unexpected(number.error());
            *size_field(build, index) = *number;
        } else {
            auto list = strings_from_toml(entry.item);
            if (!list)
                return std::unexpected(list.error());
            *flags_field(build, index) = std::move(*list);
        }
    }
    return build;
}

// Widens to the signed 64-bit integer that TOML uses; every u32 fits, so no value changes.
toml::PlainValue plain(std::uint32_t number) {
    return static_cast<std::int64_t>(number);
}

} // namespace

// --- reading ------------------------------------------------------------------------------------------

std::expected<KpjContent, std::string> kpj_from_toml(const toml::Table& root) {
    // Starts from the defaults, so a file without a project or build table still gives complete
    // settings.
    KpjContent content;
    for (const auto& entry : root) {
        if (entry.key == "project") {
            auto project = project_from_toml(entry.item);
            if (!project)
                return std::unexpected(project.error());
            content.project = std::move(*project);
        } else if (entry.key == "rcc") {
            const toml::Table* table = entry.item.as_table();
            if (table == nullptr)
                return std::unexpected(invalid_type(describe(entry.item), "a map"));
            // Only addresses are stored, so the document must outlive the result. The values are
            // not checked here. The map sorts the keys by bytes, and that becomes the order of rcc
            // in the JSON of parse_kpj.
            for (const auto& clock : *table)
                content.rcc[std::string(clock.key)] = &clock.item;
        } else if (entry.key == "build") {
            auto build = build_from_toml(entry.item);
            if (!build)
                return std::unexpected(build.error());
            content.build = std::move(*build);
        }
    }
    return content;
}

Json toml_to_json(const toml::Value& value) {
    switch (value.kind()) {
    case toml::Kind::String:
        return std::string(value.string());
    case toml::Kind::Integer:
        return value.integer();
    case toml::Kind::Float:
        // JSON numbers have no form for NaN or the infinities.
        if (!std::isfinite(value.floating()))
            return nullptr;
        return value.floating();
    case toml::Kind::Boolean:
        return value.boolean();
    case toml::Kind::Array: {
        Json array = Json::array();
        for (std::size_t i = 0; i < value.size(); ++i)
            array.push_back(toml_to_json(value[i]));
        return array;
    }
    case toml::Kind::Table:
        return toml_to_json(value.table());
    default:
        return value.date_time().to_string();
    }
}

Json toml_to_json(const toml::Table& table) {
    // Pointers are sorted instead of entries, which leaves the const table as it is and copies no
    // items. Json keeps insertion order, so this sort decides the order of the output.
    std::vector<const toml::Table::Entry*> entries;
    entries.reserve(table.size());
    for (const auto& entry : table)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
    Json object = Json::object();
    for (const auto* entry : entries)
        json::append_member(object, std::string(entry->key), toml_to_json(entry->item));
    return object;
}

Json toml_to_json(const toml::Item& item) {
    switch (item.type()) {
    case toml::Item::Type::Value:
        return toml_to_json(item.value());
    case toml::Item::Type::Table:
        return toml_to_json(item.table());
    case toml::Item::Type::ArrayOfTables:
        break;
    }
    // Elements keep their file order. Starting from Json::array() makes an empty array of tables
    // come out as [] and not as null.
    Json array = Json::array();
    for (const toml::Table* element : item.tables())
        array.push_back(toml_to_json(*element));
    return array;
}

// Writes all seven fields, defaults included, under the camelCase names that build_from_value
// accepts, so the result can be read back into an equal Build.
Json build_to_json(const Build& build) {
    return Json{{"optimize", build.optimize},    {"debug", build.debug},        {"jobs", build.jobs},
                {"stackSize", build.stack_size}, {"heapSize", build.heap_size}, {"cFlags", build.c_flags},
                {"ldFlags", build.ld_flags}};
}

std::expected<Json, std::string> parse_kpj(std::string_view text) {
    auto document = toml::parse(text);
    if (!document)
        return std::unexpected(document.error().message);
    // The content points into the document, which therefore has to stay alive until the rcc items
    // below have been converted. For an empty text the defaults alone come back: chip "", entry
    // "main.py", rcc {}, and a build with stackSize 1024 and heapSize 512.
    auto content = kpj_from_toml(document->root());
    if (!content)
        return std::unexpected(content.error());
    Json rcc = Json::object();
    for (const auto& [key, item] : content->rcc)
        json::append_member(rcc, key, toml_to_json(*item));
    return Json{{"chip", content->project.chip},
                {"entry", content->project.entry},
                {"rcc", std::move(rcc)},
                {"build", build_to_json(content->build)}};
}

std::optional<KpjProject> kpj_project_from_text(std::string_view text) {
    auto document = toml::parse(text);
    if (!document)
        return std::nullopt;
    const toml::Table* table = document->root().table("project");
    if (table == nullptr)
        return std::nullopt;
    KpjProject project;
    std::pair<std::string_view, std::optional<std::string>*> keys[] = {
        {"chip", &project.chip}, {"entry", &project.entry}, {"buildPath", &project.build_path}};
    for (auto& [key, target] : keys) {
        const toml::Item* item = table->find(key);
        // A missing key leaves its optional empty, so the caller can tell it from a written one;
        // parse_kpj instead fills in "main.py" for a missing entry.
        if (item == nullptr)
            continue;
        const toml::Value* value = value_of_kind(*item, toml::Kind::String);
        // One value of the wrong kind discards the whole result, including keys already read.
        if (value == nullptr)
            return std::nullopt;
        *target = std::string(value->string());
    }
    return project;
}

// --- JSON arguments ---------------------------------------------------------------------------------

std::expected<Build, std::string> build_from_value(const json::Value& value) {
    // The record is indexed in the order of build_fields, whichever spelling the JSON used. An
    // absent field is a null pointer, and the default in build then stands.
    auto record = json::read_record(value, "struct Build", build_fields);
    if (!record)
        return std::unexpected(record.error());
    Build build;
    if (const json::Value* optimize = (*record)[0]) {
        auto text = json::as_string(*optimize);
        if (!text)
            return std::unexpected(text.error());
        build.optimize = std::move(*text);
    }
    if (const json::Value* debug = (*record)[1]) {
        auto flag = json::as_bool(*debug);
        if (!flag)
            return std::unexpected(flag.error());
        build.debug = *flag;
    }
    for (std::size_t index = 2; index <= 4; ++index) {
        if (const json::Value* field = (*record)[index]) {
            // The limit passed here is what makes the cast to 32 bits below lossless.
            auto number = json::as_unsigned(*field, std::numeric_limits<std::uint32_t>::max(), "u32");
            if (!number)
                return std::unexpected(number.error());
            *size_field(build, index) = static_cast<std::uint32_t>(*number);
        }
    }
    for (std::size_t index = 5; index <= 6; ++index) {
        if (const json::Value* field = (*record)[index]) {
            auto list = json::as_string_list(*field);
            if (!list)
                return std::unexpected(list.error());
            *flags_field(build, index) = std::move(*list);
        }
    }
    return build;
}

std::expected<Json, std::string> rcc_from_json(const json::Value& value) {
    // Checks the outer type only. What the keys hold is judged when the settings are written, in
    // apply_rcc.
    if (!value.is_object())
        return std::unexpected(json::invalid_type(value, "a map"));
    return json::to_json(value);
}

std::expected<KpjSettings, std::string> kpj_settings_from_value(const json::Value& value) {
    static constexpr json::Field fields[] = {{"chip"}, {"entry"}, {"rcc"}, {"build"}};
    auto record = json::read_record(value, "struct KpjSettings", fields);
    if (!record)
        return std::unexpected(record.error());
    KpjSettings settings;
    // Same order as the first two entries of fields, since one index serves both. Fields are
    // checked as chip, entry, rcc, build, so with several mistakes the earliest in that order is
    // reported.
    std::string* texts[] = {&settings.chip, &settings.entry};
    for (std::size_t i = 0; i < 2; ++i) {
        if (!(*record)[i])
            return std::unexpected(record->missing(i));
        auto text = json::as_string(*(*record)[i]);
        if (!text)
            return std::unexpected(text.error());
        *texts[i] = std::move(*text);
    }
    // A null rcc counts as absent: settings.rcc stays empty and edit_kpj does not touch the file's
    // table.
    if (const json::Value* rcc = (*record)[2]; rcc != nullptr && rcc->kind != json::Value::Kind::Null) {
        auto map = rcc_from_json(*rcc);
        if (!map)
            return std::unexpected(map.error());
        settings.rcc = std::move(*map);
    }
    if (!(*record)[3])
        return std::unexpected(record->missing(3));
    auto build = build_from_value(*(*record)[3]);
    if (!build)
        return std::unexpected(build.error());
    settings.build = std::move(*build);
    return settings;
}

// --- writing ------------------------------------------------------------------------------------------

bool same_toml_value(const toml::Value& a, const toml::Value& b) {
    // Kinds are never converted, so the integer 1 and the float 1.0 differ.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case toml::Kind::String:
        return a.string() == b.string();
    case toml::Kind::Integer:
        return a.integer() == b.integer();
    case toml::Kind::Boolean:
        return a.boolean() == b.boolean();
    case toml::Kind::Array:
        if (a.size() != b.size())
            return false;
        // Order counts, and one element that never compares equal spoils the whole array: [1, 2.5]
        // is not the same even as itself, because of the float.
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_toml_value(a[i], b[i]))
                return false;
        return true;
    default:
        return false;
    }
}

// The pointer leads into the document and is good only while the document exists. Null from
// top_level_table becomes a translated message that carries the key.
std::expected<toml::Table*, std::string> kpj_table(toml::Document& document, std::string_view key) {
    toml::Table* table = document.top_level_table(key);
    if (table == nullptr)
        return std::unexpected(i18n::translate("project.notTable", {{"key", key}}));
    return table;
}

void set_kpj_value(toml::Document& document, toml::Table& table, std::string_view key, toml::Value value,
                   const std::optional<toml::PlainValue>& fallback) {
    const toml::Item* item = table.find(key);
    // Leaving an equal value alone keeps its notation: a stack_size written as 0x400 stays that
    // way when the setting is 1024. An item that is a table or an array of tables is never equal
    // and goes on to the set below.
    if (item != nullptr && item->is_value() && same_toml_value(item->value(), value))
        return;
    // Applies to missing keys only. With jobs = 4 in the file and a setting of 0, the key is set
    // to 0 and not left out, although 0 is the default. Without a fallback, as for chip and entry,
    // a missing key is always written.
    if (item == nullptr && fallback && same_toml_value(document.make_value(*fallback), value))
        return;
    document.set(table, key, std::move(value));
}

namespace {

// A file's own spelling of a two-spelled build key: writing the other one beside it would make the
// file a duplicate that every reader refuses.
std::string_view build_key(const toml::Table& table, std::string_view snake_case,
                           std::string_view camel_case) {
    // With neither spelling in the table, a new key gets the snake_case name.
    return table.find(snake_case) == nullptr && table.find(camel_case) != nullptr ? camel_case : snake_case;
}

// Merges into the table: keys the JSON does not mention stay, null removes a key, and numbers and
// booleans are set. A value of another type stops the loop with the earlier keys already changed
// in the document, which edit_kpj then drops.
std::expected<void, std::string> apply_rcc(toml::Document& document, toml::Table& table, const Json& rcc) {
    for (const auto& [key, value] : rcc.items()) {
        switch (value.type()) {
        case Json::value_t::null:
            document.remove(table, key);
            break;
        case Json::value_t::boolean:
            set_kpj_value(document, table, key, document.make_value(value.get<bool>()));
            break;
        case Json::value_t::number_integer:
            set_kpj_value(document, table, key, document.make_value(value.get<std::int64_t>()));
            break;
        case Json::value_t::number_unsigned: {
            // TOML integers end at 9223372036854775807. Up to there the number stays an integer;
            // 9223372036854775808 and above are written as floats, which may round.
            auto number = value.get<std::uint64_t>();
            toml::PlainValue plain_value =
                number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? toml::PlainValue(static_cast<std::int64_t>(number))
                    : toml::PlainValue(static_cast<double>(number));
            set_kpj_value(document, table, key, document.make_value(plain_value));
            break;
        }
        case Json::value_t::number_float:
            // Floats never compare equal in same_toml_value, so this sets the key even when the
            // number is unchanged.
            set_kpj_value(document, table, key, document.make_value(value.get<double>()));
            break;
        default: {
            const char* kind = value.is_string() ? "string" : value.is_array() ? "array" : "table";
            return std::unexpected(i18n::translate("project.badRccValue", {{"key", key}, {"kind", kind}}));
        }
        }
    }
    return {};
}

} // namespace

std::expected<std::string, std::string> edit_kpj(std::string_view text, const KpjSettings& settings) {
    // The text only has to parse as TOML. It is not checked against the expected types, so a
    // stack_size holding a string is replaced by the number from the settings.
    auto parsed = toml::parse(text);
    if (!parsed)
        return std::unexpected(parsed.error().message);
    toml::Document& document = *parsed;

    auto project = kpj_table(document, "project");
    if (!project)
        return std::unexpected(project.error());
    // The one key an edit deletes by itself; keys in rcc go only where the settings hold null.
    document.remove(**project, "name");
    set_kpj_value(document, **project, "chip", document.make_value(settings.chip));
    set_kpj_value(document, **project, "entry", document.make_value(settings.entry));

    // Without rcc in the settings the file's table is left alone. An empty object changes no key,
    // but kpj_table still creates the table if the file has none.
    if (settings.rcc && settings.rcc->is_object()) {
        auto rcc = kpj_table(document, "rcc");
        if (!rcc)
            return std::unexpected(rcc.error());
        if (auto applied = apply_rcc(document, **rcc, *settings.rcc); !applied)
            return std::unexpected(applied.error());
    }

    const Build& build = settings.build;
    // Default settings do not add a build table to a file without one. An existing table is always
    // gone through, even for defaults, because it may hold other values: jobs = 4 has to become 0
    // again when the settings say so.
    if (document.root().find("build") != nullptr || build != Build{}) {
        auto table = kpj_table(document, "build");
        if (!table)
            return std::unexpected(table.error());
        // Passed as fallbacks, so that new keys appear only for settings that differ from the
        // defaults.
        const Build defaults;
        set_kpj_value(document, **table, "optimize", document.make_value(build.optimize), defaults.optimize);
        set_kpj_value(document, **table, "debug", document.make_value(build.debug), defaults.debug);
        set_kpj_value(document, **table, "jobs", document.make_value(plain(build.jobs)),
                      plain(defaults.jobs));
        toml::Table& written = **table;
        // From here on the keys have two spellings, and the one in the file is looked up before
        // each write. With stackSize = 2048 in the file and a setting of 4096, stackSize itself
        // changes; adding stack_size beside it would make build_from_toml refuse the file.
        set_kpj_value(document, written, build_key(written, "stack_size", "stackSize"),
                      document.make_value(plain(build.stack_size)), plain(defaults.stack_size));
        set_kpj_value(document, written, build_key(written, "heap_size", "heapSize"),
                      document.make_value(plain(build.heap_size)), plain(defaults.heap_size));
        set_kpj_value(document, written, build_key(written, "c_flags", "cFlags"),
                      document.make_value(build.c_flags), defaults.c_flags);
        set_kpj_value(document, written, build_key(written, "ld_flags", "ldFlags"),
                      document.make_value(build.ld_flags), defaults.ld_flags);
    }

    // The TOML reader has taken the one leading mark (a second would be content, and a syntax
    // error); the edited file is written without it.
    std::string out = toml::serialize(document);
    // The mark takes three bytes in UTF-8.
    if (document.has_byte_order_mark())
        out.erase(0, 3);
    // Removes every carriage return in the text, not just those before a line feed, so raw ones
    // inside multi-line strings go too. An escape written as a backslash and the letter r is not
    // affected.
    std::erase(out, '\r');
    return out;
}

std::expected<std::string, std::string> write_kpj(std::string_view text, const KpjSettings& settings) {
    return edit_kpj(text, settings);
}

} // namespace korvo_studio_lib::kpj
