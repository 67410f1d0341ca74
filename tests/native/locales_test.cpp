// Checks the shipped string tables themselves: a translation that drops a key, loses a placeholder
// or repeats a key still loads, and the fault only shows as a stray English text or a raw {name}
// in front of the user.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path locales_dir() {
    return fs::path(KORVO_SOURCE_DIR) / "locales";
}

std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page recognises only word characters inside braces, so that is what counts as a placeholder.
std::set<std::string> placeholders(std::string const& text) {
    static std::regex const pattern(R"(\{[A-Za-z0-9_]+\})");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
         ++it)
        found.insert(it->str());
    return found;
}

bool ends_with_ellipsis(std::string const& text) {
    return text.ends_with("\u2026");
}

// nlohmann keeps the last of two equal keys without a word, so repeated keys are found with a SAX pass.
class DuplicateKeyFinder : public nlohmann::json_sax<json> {
  public:
    std::vector<std::string> duplicates;

    bool start_object(std::size_t) override {
        open_objects.emplace_back();
        return true;
    }
    bool end_object() override {
        open_objects.pop_back();
        return true;
    }
    bool key(string_t& name) override {
        if (!open_objects.back().insert(name).second)
            duplicates.push_back(name);
        return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override {
        return false;
    }

  private:
    std::vector<std::set<std::string>> open_objects;
};

struct LocaleFile {
    std::string file_name;
    std::string text;
    json document;
};

struct Shipped {
    std::string english_text;
    json english;
    std::vector<LocaleFile> translations;
};

// Read once: the files do not change while the tests run.
Shipped const& shipped() {
    static Shipped const files = [] {
        Shipped loaded;
        loaded.english_text = read_file(locales_dir() / "en.json");
        loaded.english = json::parse(loaded.english_text, nullptr, false);
        for (auto const& entry : fs::directory_iterator(locales_dir())) {
            auto name = entry.path().filename().string();
            if (name == "en.json" || !entry.is_regular_file())
                continue;
            auto text = read_file(entry.path());
            loaded.translations.push_back({name, text, json::parse(text, nullptr, false)});
        }
        return loaded;
    }();
    return files;
}

// The usability test reports a malformed file; the others then see it as having no strings.
json const& strings_of(LocaleFile const& file) {
    static json const none = json::object();
    auto const& document = file.document;
    if (!document.is_object() || !document.contains("strings") || !document["strings"].is_object())
        return none;
    return document["strings"];
}

TEST(ShippedLocales, EnglishIsAFlatMapOfStrings) {
    auto const& english = shipped().english;
    ASSERT_TRUE(english.is_object()) << "en.json does not parse as a JSON object";
    EXPECT_EQ(english.size(), 215u);
    static std::regex const key_form(R"([a-z]+\.[a-z][A-Za-z0-9]*)");
    for (auto const& [key, value] : english.items()) {
        EXPECT_TRUE(value.is_string()) << key << " is not a string";
        EXPECT_TRUE(std::regex_match(key, key_form)) << key << " is not area.camelCase";
    }
}

TEST(ShippedLocales, EveryLanguageFileIsUsableAndNamesItsOwnLanguage) {
    std::set<std::string> ids;
    for (auto const& file : shipped().translations) {
        SCOPED_TRACE(file.file_name);
        auto const& document = file.document;
        // The program skips a file it cannot read without a word, so the language would just vanish.
        ASSERT_TRUE(document.is_object()) << "does not parse as a JSON object";
        for (auto member : {"id", "name", "monaco"}) {
            ASSERT_TRUE(document.contains(member) && document[member].is_string()) << member;
            EXPECT_FALSE(document[member].get<std::string>().empty()) << member;
        }
        ASSERT_TRUE(document.contains("strings") && document["strings"].is_object());
        auto const id = document["id"].get<std::string>();
        EXPECT_EQ(file.file_name, id + ".json");
        EXPECT_TRUE(ids.insert(id).second) << "a second file has the id " << id;
    }
    for (auto id : {"es", "ja", "zh-cn"})
        EXPECT_TRUE(ids.contains(id)) << "no locale file for " << id;
}

TEST(ShippedLocales, NoFileRepeatsAKey) {
    auto check = [](std::string const& name, std::string const& text) {
        DuplicateKeyFinder finder;
        EXPECT_TRUE(json::sax_parse(text, &finder)) << name << " does not parse";
        EXPECT_TRUE(finder.duplicates.empty()) << name << " repeats " << finder.duplicates.front();
    };
    check("en.json", shipped().english_text);
    for (auto const& file : shipped().translations)
        check(file.file_name, file.text);
}

TEST(ShippedLocales, EveryTranslationCoversExactlyTheEnglishKeys) {
    auto const& english = shipped().english;
    ASSERT_TRUE(english.is_object());
    for (auto const& file : shipped().translations) {
        SCOPED_TRACE(file.file_name);
        auto const& strings = strings_of(file);
        for (auto const& [key, value] : english.items())
            EXPECT_TRUE(strings.contains(key)) << "missing " << key;
        for (auto const& [key, value] : strings.items())
            EXPECT_TRUE(english.contains(key)) << "not an English key: " << key;
    }
}

TEST(ShippedLocales, EveryTranslationKeepsThePlaceholdersAndShapeOfItsEnglishText) {
    auto const& english = shipped().english;
    ASSERT_TRUE(english.is_object());
    for (auto const& file : shipped().translations) {
        SCOPED_TRACE(file.file_name);
        for (auto const& [key, value] : strings_of(file).items()) {
            if (!english.contains(key) || !english[key].is_string())
                continue;
            ASSERT_TRUE(value.is_string()) << key;
            auto const source = english[key].get<std::string>();
            auto const translated = value.get<std::string>();
            EXPECT_EQ(placeholders(translated), placeholders(source)) << key << ": " << translated;
            EXPECT_EQ(translated.empty(), source.empty()) << key << " is empty";
            // Labels that lead to a dialog keep the one-character ellipsis, not three dots.
            EXPECT_EQ(ends_with_ellipsis(translated), ends_with_ellipsis(source))
                << key << ": " << translated;
            EXPECT_EQ(translated.find("..."), std::string::npos) << key << ": " << translated;
        }
    }
}

} // namespace
