// Translation, the locale overlay and locale discovery. This binary chooses its own process-wide
// language once, before any test runs, so translate() is exercised through a real overlay.

#include "i18n/i18n.h"

#include "support/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace i18n = korvo_studio_lib::i18n;
using korvo_studio_lib::Json;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::TempDir;

namespace {

i18n::LanguageFile test_language() {
    return {"xx",
            "Test",
            "xx-m",
            {{"menu.file", "Fichier"}, {"menu.edit", ""}, {"test.twice", "{name}, {name}"}}};
}

// The first call of set_current_language has to happen here. The first value set is the one that
// stays, so a test that set a language earlier would decide it for the whole binary.
class ChosenLanguage : public ::testing::Environment {
  public:
    void SetUp() override {
        i18n::set_current_language(i18n::choose_language("xx", i18n::load_locale(), {test_language()}));
    }
};

// Initialising this namespace-scope variable is what registers the environment, before main starts
// the tests. GoogleTest takes ownership of the object, so nothing here deletes it, and the pointer
// is never read.
[[maybe_unused]] const auto* const chosen_language = ::testing::AddGlobalTestEnvironment(new ChosenLanguage);

struct TranslateCase {
    const char* what;
    const char* key;
    // Kept as an ordered list because the order of the parameters changes the result in some
    // cases.
    std::vector<std::pair<const char*, const char*>> params;
    const char* expected;
};

std::string translate(const TranslateCase& test) {
    // translate takes an initializer list, so spell out the lengths the cases use.
    const auto& p = test.params;
    switch (p.size()) {
    case 0:
        return i18n::translate(test.key);
    case 1:
        return i18n::translate(test.key, {{p[0].first, p[0].second}});
    case 2:
        return i18n::translate(test.key, {{p[0].first, p[0].second}, {p[1].first, p[1].second}});
    }
    // A case with three or more parameters ends here and fails, so it needs its own branch in the
    // switch above.
    ADD_FAILURE() << "unexpected parameter count";
    return {};
}

TEST(Translate, ReplacesParameterByParameterInTheOrderGiven) {
    // Each parameter is replaced throughout the text before the next one is looked at. With path =
    // "x{error}" first, the text becomes "Can't read x{error}: {error}", and error = "E" then
    // fills both places, giving "Can't read xE: E". In the opposite order error is already done
    // when path brings in its "{error}", so that one stays. The names "path}" and "{path" stand
    // for the patterns "{path}}" and "{{path}", which the text doesn't contain.
    const TranslateCase cases[] = {
        {"no parameters keeps the placeholders", "common.readFailed", {}, "Can't read {path}: {error}"},
        {"both filled",
         "common.readFailed",
         {{"path", "a.txt"}, {"error", "boom"}},
         "Can't read a.txt: boom"},
        {"a later parameter also replaces what an earlier value brought in",
         "common.readFailed",
         {{"path", "x{error}"}, {"error", "E"}},
         "Can't read xE: E"},
        {"an earlier parameter's pattern brought in later stays",
         "common.readFailed",
         {{"error", "E"}, {"path", "x{error}"}},
         "Can't read x{error}: E"},
        {"the same placeholder twice", "test.twice", {{"name", "A"}}, "A, A"},
        {"a value holding its own placeholder is not scanned again",
         "test.twice",
         {{"name", "{name}"}},
         "{name}, {name}"},
        {"a placeholder without a parameter stays",
         "common.mkdirFailed",
         {{"path", "/d"}},
         "Can't create directory /d: {error}"},
        {"a parameter without a placeholder changes nothing", "menu.window", {{"path", "p"}}, "Window"},
        {"an unknown key is its own text", "no.such {path} {other}", {{"path", "p"}}, "no.such p {other}"},
        {"no brace syntax beyond names",
         "common.readFailed",
         {{"path}", "x"}, {"{path", "y"}},
         "Can't read {path}: {error}"},
        {"the locale's text replaces the English one", "menu.file", {}, "Fichier"},
        {"an empty text in the locale stays empty", "menu.edit", {}, ""},
        {"keys the locale lacks keep their English text",
         "config.noDir",
         {{"error", "e"}},
         "Can't find the config directory: e"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(translate(test), test.expected) << test.what;
}

TEST(CurrentLanguage, IsSetOnceAndServedByGetLanguage) {
    // This second call must have no effect. If it did, the id below would be "en" and the overlay
    // texts would be gone for the tests that run later.
    i18n::set_current_language(i18n::load_locale());
    EXPECT_EQ(i18n::current_language().id, "xx");

    Json answer = i18n::get_language();
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items())
        keys.push_back(key);
    // Comparing the whole list of names makes an extra or missing member fail, not just a wrong
    // value.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "monaco", "strings"}));
    EXPECT_EQ(answer["id"], "xx");
    EXPECT_EQ(answer["monaco"], "xx-m");
    // The 215 English texts plus test.twice; the other two overlay keys replace existing entries
    // and add nothing. This number moves together with the one in the LoadLocale test.
    EXPECT_EQ(answer["strings"].size(), 216u);
    EXPECT_EQ(answer["strings"]["menu.file"], "Fichier");
    EXPECT_EQ(answer["strings"]["menu.quit"], "Quit");
}

TEST(LoadLocale, IsTheWholeEnglishTable) {
    // The table comes back without the overlay, even though "xx" is the current language by now.
    auto english = i18n::load_locale();
    EXPECT_EQ(english.id, "en");
    EXPECT_EQ(english.monaco, "");
    // Counted before the lookups below, because operator[] on a map inserts an empty entry for a
    // missing key. Adding or removing an English text means changing this number.
    EXPECT_EQ(english.strings.size(), 215u);
    EXPECT_EQ(english.strings["chips.badVersion"], "korvo gave the version \"{version}\", not x.y.z");
    EXPECT_EQ(english.strings["menu.quitApp"], "Quit {name}");
}

TEST(ChooseLanguage, OverlaysTheFirstFileWhoseIdMatchesExactly) {
    // The base has "a" and "b", so the first "fr" file replaces one text, leaves one alone and
    // adds "c". The second "fr" file must contribute nothing: neither "second" nor "fr2" may
    // appear in the result.
    i18n::CurrentLanguage english{"en", "", {{"a", "A"}, {"b", "B"}}};
    std::vector<i18n::LanguageFile> files = {
        {"fr", "Français", "fr", {{"a", "Á"}, {"c", "Ç"}}},
        {"fr", "Second", "fr2", {{"a", "second"}}},
        {"en", "English (file)", "en-m", {{"b", ""}}},
    };

    auto french = i18n::choose_language("fr", english, files);
    EXPECT_EQ(french.id, "fr");
    EXPECT_EQ(french.monaco, "fr");
    EXPECT_EQ(french.strings, (std::map<std::string, std::string>{{"a", "Á"}, {"b", "B"}, {"c", "Ç"}}));

    // Ids are compared with case, so "FR" matches no file and the base comes back.
    auto upper = i18n::choose_language("FR", english, files);
    EXPECT_EQ(upper.id, "en");
    EXPECT_EQ(upper.strings, english.strings);

    // "en" is not a special case: a file with that id is laid over the built-in English like any
    // other, and its empty text for "b" replaces "B".
    auto english_file = i18n::choose_language("en", english, files);
    EXPECT_EQ(english_file.monaco, "en-m");
    EXPECT_EQ(english_file.strings["b"], "");

    auto none = i18n::choose_language("en", english, {});
    EXPECT_EQ(none.id, "en");
    EXPECT_EQ(none.monaco, "");
    EXPECT_EQ(none.strings, english.strings);
}

TEST(ReadLanguageFile, AcceptsOnlyCompleteWellTypedFiles) {
    struct Case {
        const char* what;
        const char* text;
        bool usable;
    };
    // A file may be an object or an array of exactly four values in the order id, name, monaco,
    // strings. An unknown member such as "author" is ignored, but a known member given twice makes
    // the file unusable, even when both values agree.
    const Case cases[] = {
        {"object", R"({"id": "es", "name": "Español", "monaco": "es", "strings": {"a": "b"}})", true},
        {"array of the four values", R"(["es", "Español", "es", {}])", true},
        {"extra member", R"({"id": "es", "name": "E", "monaco": "es", "strings": {}, "author": 1})", true},
        {"trailing white space", "{\"id\": \"es\", \"name\": \"E\", \"monaco\": \"es\", \"strings\": {}}\n\n",
         true},
        {"missing monaco", R"({"id": "es", "name": "E", "strings": {}})", false},
        {"member given twice", R"({"id": "es", "id": "es", "name": "E", "monaco": "es", "strings": {}})",
         false},
        {"non-string text", R"({"id": "es", "name": "E", "monaco": "es", "strings": {"a": 1}})", false},
        {"null name", R"({"id": "es", "name": null, "monaco": "es", "strings": {}})", false},
        {"strings as an array", R"({"id": "es", "name": "E", "monaco": "es", "strings": []})", false},
        {"short array", R"(["es", "E", "es"])", false},
        {"long array", R"(["es", "E", "es", {}, 1])", false},
        {"text after the value", R"({"id": "es", "name": "E", "monaco": "es", "strings": {}} x)", false},
        {"not an object", "\"es\"", false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(i18n::read_language_file(test.text).has_value(), test.usable) << test.what;

    // Inside strings a repeated key is allowed, unlike a repeated top-level member, and the last
    // text wins.
    auto repeated = i18n::read_language_file(R"(["es", "E", "es", {"k": "first", "k": "last"}])");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->strings.at("k"), "last");
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    // Binary mode keeps the bytes exactly as given. The temporary stream closes at the end of the
    // statement, so the content is on disk before anything reads the file.
    std::ofstream(path, std::ios::binary) << text;
}

std::string language_text(std::string_view id, std::string_view name) {
    // The id doubles as the monaco value, which is enough for a usable file; an empty strings
    // object is accepted.
    return Json{{"id", id}, {"name", name}, {"monaco", id}, {"strings", Json::object()}}.dump();
}

TEST(ListLanguages, SortsUsableFilesByIdAfterTheEnglishRow) {
    TempDir resource;
    auto locales = resource / "locales";
    std::filesystem::create_directories(locales);
    write_file(locales / "zh-cn.json", language_text("zh-cn", "中文"));
    // The file name plays no part in the choice: this one and "es-copy" are listed without a .json
    // ending, and the id comes from the content.
    write_file(locales / "zh.txt", language_text("zh", "Chinese (no .json)"));
    write_file(locales / "es.json", language_text("es", "Español"));
    write_file(locales / "es-copy", language_text("es", "Español (copy)"));
    write_file(locales / "upper.json", language_text("ES", "Upper"));
    write_file(locales / "aa.json", language_text("aa", "Afar"));
    write_file(locales / "e-acute.json", language_text("\xC3\xA9", "Bytes above ASCII sort last"));
    write_file(locales / "en-gb.json", language_text("en", "English (file)"));
    write_file(locales / "no-monaco.json", R"({"id": "nm", "name": "No monaco", "strings": {}})");
    write_file(locales / "twice.json",
               R"({"id": "tw", "id": "tw", "name": "T", "monaco": "tw", "strings": {}})");
    // The single byte E7 is Latin-1 and not valid UTF-8, so the file must be left out. The literal
    // is split after it because the following "a" is a hex digit and would otherwise become part
    // of the escape.
    write_file(locales / "latin1.json", "{\"id\": \"l1\", \"name\": \"Fran\xE7"
                                        "ais\", \"monaco\": \"fr\", \"strings\": {}}");
    // A directory whose name looks like a language file must be passed over.
    std::filesystem::create_directories(locales / "folder.json");

    FakeApplication app;
    app.resource = resource.path();

    auto files = i18n::list_locale_files(app);
    // Two files share the id "es", and the test doesn't presume which of them comes first. It
    // takes their order from list_locale_files and requires list_languages to show the same one.
    std::vector<std::string> listed_spanish;
    for (const auto& file : files)
        if (file.id == "es")
            listed_spanish.push_back(file.name);
    // Eight of the twelve entries are usable. These two checks stop the test on a mismatch, so
    // that listed_spanish[1] below is never read out of range.
    ASSERT_EQ(files.size(), 8u);
    ASSERT_EQ(listed_spanish.size(), 2u);

    // Nine rows: the built-in English, then the eight files in byte order of their ids. That puts
    // "ES" before "aa", "zh" before the longer "zh-cn", and the id starting with byte C3 last,
    // which needs bytes compared as unsigned. The file with id "en" gets its own row and doesn't
    // replace the first.
    Json expected = Json::array({
        {{"id", "en"}, {"name", "English"}},
        {{"id", "ES"}, {"name", "Upper"}},
        {{"id", "aa"}, {"name", "Afar"}},
        {{"id", "en"}, {"name", "English (file)"}},
        {{"id", "es"}, {"name", listed_spanish[0]}},
        {{"id", "es"}, {"name", listed_spanish[1]}},
        {{"id", "zh"}, {"name", "Chinese (no .json)"}},
        {{"id", "zh-cn"}, {"name", "中文"}},
        {{"id", "\xC3\xA9"}, {"name", "Bytes above ASCII sort last"}},
    });
    EXPECT_EQ(i18n::list_languages(app), expected);

    // The language chosen for a repeated id is the one listed first.
    EXPECT_EQ(i18n::choose_language("es", i18n::load_locale(), files).id, "es");
    auto first = std::find_if(files.begin(), files.end(), [](const auto& file) { return file.id == "es"; });
    EXPECT_EQ(first->name, listed_spanish[0]);
}

TEST(ListLanguages, IsJustEnglishWithoutUsableFiles) {
    Json english_only = Json::array({{{"id", "en"}, {"name", "English"}}});

    // Three situations must give the same single row and no error: no resource directory set, one
    // without a locales folder, and a locales folder whose one file is cut-off JSON.
    FakeApplication no_resource;
    EXPECT_TRUE(i18n::list_locale_files(no_resource).empty());
    EXPECT_EQ(i18n::list_languages(no_resource), english_only);

    TempDir resource;
    FakeApplication no_folder;
    no_folder.resource = resource.path();
    EXPECT_EQ(i18n::list_languages(no_folder), english_only);

    std::filesystem::create_directories(resource / "locales");
    write_file(resource / "locales" / "broken.json", "{");
    EXPECT_EQ(i18n::list_languages(no_folder), english_only);
}

} // namespace
