/*
 * Keeps one process-wide string table and builds translated text from it. The base is the
 * compiled-in English JSON; choose_language lays one locale file's strings over it, so a key the
 * file lacks still reads in English. Whichever comes first, set_current_language or a read through
 * current_language, fixes the table for the life of the process, so the language has to be set
 * before any text is translated. Locale files that cannot be read or lack a field are passed over
 * without a message.
 */
#include "i18n/i18n.h"

#include "platform/files.h"
#include "platform/json.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>

namespace korvo_studio_lib::i18n {

// Stays outside the unnamed namespace: inside it the name would have internal linkage and could
// not refer to a definition in another translation unit.
extern const std::string_view english_table_text;

namespace {

namespace json = platform::json;

// Guards both writers of current_table. Passing through call_once also makes the finished table
// visible to the calling thread, so reads need no lock.
std::once_flag current_once;
CurrentLanguage current_table;

std::optional<std::map<std::string, std::string>> read_strings(const json::Value& value)
{
    auto map = json::as_string_map(value);
    if (!map)
        return std::nullopt;
    return std::move(*map);
}

} // namespace

std::string translate(std::string_view key, std::initializer_list<Param> params)
{
    const auto& strings = current_language().strings;
    auto found = strings.find(std::string(key));
    std::string result = found != strings.end() ? found->second : std::string(key);
    // Each pass resumes after the value it inserted, so a value holding its own placeholder is not
    // expanded again. A later parameter does see earlier values: "{a} of {b}" with a = "{b}" and b
    // = "2" becomes "{b} of {b}", then "2 of 2".
    for (const auto& param : params) {
        std::string pattern = "{" + std::string(param.name) + "}";
        std::string replaced;
        std::size_t start = 0;
        while (true) {
            std::size_t at = result.find(pattern, start);
            if (at == std::string::npos)
                break;
            replaced.append(result, start, at - start);
            replaced.append(param.value);
            start = at + pattern.size();
        }
        // A match moves start past at least the two braces, so zero means the placeholder does not
        // occur and result stays as it is.
        if (start == 0)
            continue;
        replaced.append(result, start);
        result = std::move(replaced);
    }
    return result;
}

CurrentLanguage load_locale()
{
    auto value = json::parse(english_table_text, json::Positions::Drop);
    std::optional<std::map<std::string, std::string>> strings;
    if (value)
        strings = read_strings(*value);
    // Text that does not parse and a value that is not a map of strings both end here; with no
    // English table there is nothing to fall back on.
    if (!strings) {
        std::fputs("locales/en.json is a map of strings\n", stderr);
        std::abort();
    }
    return CurrentLanguage{"en", "", std::move(*strings)};
}

std::optional<LanguageFile> read_language_file(std::string_view text)
{
    auto value = json::parse(text, json::Positions::Drop);
    if (!value)
        return std::nullopt;
    static constexpr json::Field fields[] = {{"id"}, {"name"}, {"monaco"}, {"strings"}};
    auto record = json::read_record(*value, "struct LanguageFile", fields);
    if (!record)
        return std::nullopt;
    // All four fields are required, and this must come before the dereferences below, as an absent
    // field is a null pointer.
    for (std::size_t i = 0; i < 4; ++i)
        if (!(*record)[i])
            return std::nullopt;
    auto id = json::as_string(*(*record)[0]);
    auto name = json::as_string(*(*record)[1]);
    auto monaco = json::as_string(*(*record)[2]);
    auto strings = read_strings(*(*record)[3]);
    if (!id || !name || !monaco || !strings)
        return std::nullopt;
    return LanguageFile{std::move(*id), std::move(*name), std::move(*monaco), std::move(*strings)};
}

std::vector<LanguageFile> list_locale_files(const Application& application)
{
    std::vector<LanguageFile> files;
    auto resource = application.resource_dir();
    if (!resource)
        return files;
    const std::filesystem::path folder = *resource / "locales";
    // readdir rather than a directory iterator, which ends at the first entry it fails to list.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing)
        return files;
    int failures = 0;
    while (true) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            // An entry the listing fails on is skipped; one that fails again and again has ended.
            if (errno == 0 || ++failures > 8)
                break;
            continue;
        }
        // Only failures in a row count: the ninth ends the listing.
        failures = 0;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        auto text = platform::read_text_file(folder / name);
        if (!text)
            continue;
        if (auto file = read_language_file(*text))
            files.push_back(std::move(*file));
    }
    return files;
}

CurrentLanguage choose_language(std::string_view language, CurrentLanguage english,
                                const std::vector<LanguageFile>& files)
{
    // The first file with the id wins. Without a match English comes back unchanged.
    for (const auto& file : files) {
        if (file.id != language)
            continue;
        CurrentLanguage chosen{file.id, file.monaco, std::move(english.strings)};
        for (const auto& [key, text] : file.strings)
            chosen.strings[key] = text;
        return chosen;
    }
    return english;
}

void set_current_language(CurrentLanguage table)
{
    std::call_once(current_once, [&] { current_table = std::move(table); });
}

// Falls back to English when nothing was set. It shares the flag with set_current_language, so a
// set after the first read has no effect.
const CurrentLanguage& current_language()
{
    std::call_once(current_once, [] { current_table = load_locale(); });
    return current_table;
}

Json get_language()
{
    const auto& table = current_language();
    Json strings = Json::object();
    for (const auto& [key, text] : table.strings)
        strings[key] = text;
    return Json{{"id", table.id}, {"monaco", table.monaco}, {"strings", std::move(strings)}};
}

Json list_languages(const Application& application)
{
    auto files = list_locale_files(application);
    // Ids compare by bytes; files sharing an id keep the folder's order.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    Json rows = Json::array();
    rows.push_back(Json{{"id", "en"}, {"name", "English"}});
    for (const auto& file : files)
        rows.push_back(Json{{"id", file.id}, {"name", file.name}});
    return rows;
}

} // namespace korvo_studio_lib::i18n
