#pragma once

#include "lib/application.h"

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_studio_lib::i18n {

// The string table in use: English with one locale file's strings laid over it.
struct CurrentLanguage {
    std::string id;
    std::string monaco;
    std::map<std::string, std::string> strings;
};

// One usable file of the resource directory's "locales" folder.
struct LanguageFile {
    std::string id;
    std::string name;
    std::string monaco;
    std::map<std::string, std::string> strings;
};

struct Param {
    std::string_view name;
    std::string_view value;
};

// Looks the key up in the current table (the key itself when absent) and replaces every "{name}"
// parameter by parameter, in the order given. Safe from any thread.
std::string translate(std::string_view key, std::initializer_list<Param> params = {});

// The compiled-in English table; a fresh copy each call.
CurrentLanguage load_locale();
// Reads a locale file's text; nothing when it is not a usable language.
std::optional<LanguageFile> read_language_file(std::string_view text);
// Every usable locale file, in the order the folder lists them; never fails.
std::vector<LanguageFile> list_locale_files(const Application& application);
CurrentLanguage choose_language(std::string_view language, CurrentLanguage english,
                                const std::vector<LanguageFile>& files);

// The process-wide table: set once (later sets are ignored), read without a lock afterwards.
void set_current_language(CurrentLanguage table);
const CurrentLanguage& current_language();

// Command bodies.
Json get_language();
Json list_languages(const Application& application);

} // namespace korvo_studio_lib::i18n
