// settings.json: reading with positioned messages, regenerating the text the user keeps editing, and
// saving it so that a failed save never costs the old file.

#include "settings.h"

#include "support/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace settings = korvo_studio_lib::settings;
using korvo_studio_lib::Json;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::TempDir;
using korvo_studio_lib::testing::read_all;

namespace {

// Leaves toolchain and probe_rs at their defaults, so the expected text for these values has
// neither key.
settings::Settings with_everything() {
    settings::Settings values;
    values.korvo.program = "/opt/korvo/bin/korvo";
    values.korvo.args = {"--chips=/opt/chips"};
    values.korvo.env = {{"KORVO_LOG", "debug"}};
    values.language = "ja";
    return values;
}

// One call of write_settings: text is what the user's file holds, values are the settings to merge
// into it, and what names the case when it fails.
struct WriteCase {
    const char* what;
    const char* text;
    settings::Settings values;
    const char* expected;
};

// Each case merges settings into an existing text. A setting that equals its default is left out,
// and removed if the text had it; keys that are no settings stay where they were, apart from the
// state's own keys. The output is always laid out afresh, with two spaces of indent and a final
// newline.
TEST(WriteSettings, RegeneratesTheTextKeepingWhatTheUserWrote) {
    settings::Settings defaults;
    settings::Settings spaced;
    // A single blank differs from the empty default, so it must be written, not trimmed away.
    spaced.toolchain = " ";
    settings::Settings program_only;
    program_only.korvo.program = "k";
    settings::Settings unsorted_env;
    // Given in the wrong order on purpose. The text of that case holds "Z", which must vanish: env
    // is replaced as a whole, not merged name by name.
    unsorted_env.korvo.env = {{"B", "2"}, {"A", "1"}};

    // In the third case "recent" and "flashOnly" are the state's keys and go, while "theme" and
    // "sizes" stay. The number 12345678901234567890 is above the signed 64-bit maximum of
    // 9223372036854775807 but fits an unsigned one, so it must come back digit for digit and not
    // as a rounded floating-point value. With the repeated "theme", the value "b" lands in the
    // place of "a", ahead of "x".
    const WriteCase cases[] = {
        {"defaults into an empty object", "{}", defaults, "{}\n"},
        {"everything into an empty object", "{}", with_everything(),
         "{\n"
         "  \"korvo\": {\n"
         "    \"program\": \"/opt/korvo/bin/korvo\",\n"
         "    \"args\": [\n"
         "      \"--chips=/opt/chips\"\n"
         "    ],\n"
         "    \"env\": {\n"
         "      \"KORVO_LOG\": \"debug\"\n"
         "    }\n"
         "  },\n"
         "  \"language\": \"ja\"\n"
         "}\n"},
        {"the state's keys go, the others keep their order and values",
         R"({"editor": {"font": 12, "ligatures": false}, "recent": ["/a.kpj"], "theme": "dark", "flashOnly": true,
             "sizes": [1, 2.5, -3, 12345678901234567890, null], "empty": {}, "none": []})",
         defaults,
         "{\n"
         "  \"editor\": {\n"
         "    \"font\": 12,\n"
         "    \"ligatures\": false\n"
         "  },\n"
         "  \"theme\": \"dark\",\n"
         "  \"sizes\": [\n"
         "    1,\n"
         "    2.5,\n"
         "    -3,\n"
         "    12345678901234567890,\n"
         "    null\n"
         "  ],\n"
         "  \"empty\": {},\n"
         "  \"none\": []\n"
         "}\n"},
        {"a default value present in the text is removed; a blank toolchain is kept",
         R"({"language": "en", "probeRs": "", "toolchain": "/old"})", spaced,
         "{\n  \"toolchain\": \" \"\n}\n"},
        {"an existing korvo object keeps its extra member first", R"({"korvo": {"extra": true}})",
         program_only, "{\n  \"korvo\": {\n    \"extra\": true,\n    \"program\": \"k\"\n  }\n}\n"},
        {"a korvo that is not an object is replaced in place", R"({"a": 1, "korvo": "old", "b": 2})",
         program_only, "{\n  \"a\": 1,\n  \"korvo\": {\n    \"program\": \"k\"\n  },\n  \"b\": 2\n}\n"},
        {"a korvo that is not an object goes when all is default", R"({"a": 1, "korvo": "old"})", defaults,
         "{\n  \"a\": 1\n}\n"},
        {"default parts leave the korvo object, other members stay",
         R"({"korvo": {"program": "old", "args": ["x"], "keep": 1, "env": {"A": "1"}}})", defaults,
         "{\n  \"korvo\": {\n    \"keep\": 1\n  }\n}\n"},
        {"env is written sorted by name", R"({"korvo": {"env": {"Z": "0"}}})", unsorted_env,
         "{\n  \"korvo\": {\n    \"env\": {\n      \"A\": \"1\",\n      \"B\": \"2\"\n    }\n  }\n}\n"},
        {"a repeated name keeps its first place and last value", R"({"theme": "a", "x": 1, "theme": "b"})",
         defaults, "{\n  \"theme\": \"b\",\n  \"x\": 1\n}\n"},
        {"strings are re-escaped, non-ASCII stays UTF-8", R"({"name": "caf\u00e9 \"q\" \\ \/ \u0001 日本"})",
         defaults, "{\n  \"name\": \"café \\\"q\\\" \\\\ / \\u0001 日本\"\n}\n"},
    };
    for (const auto& test : cases) {
        auto text = settings::write_settings(test.text, test.values);
        ASSERT_TRUE(text) << test.what << ": " << text.error();
        // The comparison is on the exact string, so member order, indentation and the last newline
        // all count.
        EXPECT_EQ(text->get<std::string>(), test.expected) << test.what;
    }
}

TEST(WriteSettings, AnswersTheReadersMessageWhenTheTextIsNotAnObject) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"big\": 1e400}", "number out of range at line 1 column 13"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"5", "invalid type: integer `5`, expected a map at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
    };
    for (const auto& [text, message] : cases) {
        // The settings are plain defaults, as the text is refused whatever they hold.
        auto written = settings::write_settings(text, {});
        ASSERT_FALSE(written) << text;
        EXPECT_EQ(written.error(), message) << text;
    }
}

TEST(ParseSettings, AnswersEveryMemberInOrderWithDefaults) {
    // A name repeated inside env is allowed and its last value wins, so "B" ends as "3", whereas a
    // repeated settings field is an error. The unknown "theme" is dropped, even though its value
    // is a number.
    auto parsed =
        settings::parse_settings(R"({"korvo": {"env": {"B": "2", "A": "1", "B": "3"}}, "theme": 1})");
    ASSERT_TRUE(parsed) << parsed.error();
    // Comparing the dumped text, not the values, also pins the order of the members.
    EXPECT_EQ(
        parsed->dump(),
        R"({"korvo":{"program":"","args":[],"env":{"A":"1","B":"3"}},"toolchain":"","probeRs":"","language":"en"})");

    // Records may also be arrays, read by position: korvo, toolchain, probeRs, language outside,
    // and program, args, env inside. Missing elements at the end get their defaults, here env,
    // probeRs and language.
    auto from_arrays = settings::parse_settings(R"([["k", ["-v"]], "/tc"])");
    ASSERT_TRUE(from_arrays) << from_arrays.error();
    EXPECT_EQ(
        from_arrays->dump(),
        R"({"korvo":{"program":"k","args":["-v"],"env":{}},"toolchain":"/tc","probeRs":"","language":"en"})");
}

TEST(ParseSettings, MessagesGiveThePositionAndNameTheRecords) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"korvo": 5})", "invalid type: integer `5`, expected struct KorvoCommand at line 1 column 11"},
        {"[1]", "invalid type: integer `1`, expected struct KorvoCommand at line 1 column 2"},
        {"\"x\"", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
        {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
        {R"({"korvo": {"env": []}})", "invalid type: sequence, expected a map at line 1 column 20"},
        {R"({"korvo": {"env": {"A": 1}}})",
         "invalid type: integer `1`, expected a string at line 1 column 25"},
        {R"({"korvo": {"args": ["a", null]}})", "invalid type: null, expected a string at line 1 column 29"},
        {R"({"korvo": {"args": "a"}})",
         "invalid type: string \"a\", expected a sequence at line 1 column 22"},
        {R"({"toolchain": null})", "invalid type: null, expected a string at line 1 column 18"},
        {"{\"language\": \"en\",\n \"language\": \"ja\"}", "duplicate field `language` at line 2 column 11"},
        {R"({"korvo": {"program": "a", "program": "b"}})", "duplicate field `program` at line 1 column 36"},
        {R"([{}, "", "", "en", 1])",
         "invalid length 5, expected struct Settings with 4 elements at line 1 column 21"},
        {R"({"korvo": ["p", [], {}, 1]})",
         "invalid length 4, expected struct KorvoCommand with 3 elements at line 1 column 26"},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = settings::parse_settings(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), message) << text;
    }
}

// --- the file ---------------------------------------------------------------------------------------

void write_all(const std::filesystem::path& path, std::string_view text) {
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns. It does not create folders, so the folder must exist first.
    std::ofstream(path, std::ios::binary) << text;
}

// Used to show that a save leaves no temporary file behind; hidden names are listed too. Directory
// order is unspecified, so the names are sorted before they are compared.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test a fresh folder and an application whose configuration folder is inside it. That
// folder is not created here: a test that places a file by hand must create it first, and the
// others leave this to the save.
class SettingsFile : public ::testing::Test {
  protected:
    // Must stay ahead of config and file, whose initializers use it; members are initialized in
    // the order they are declared.
    TempDir folder;
    FakeApplication app;
    std::filesystem::path config = folder / "config";
    std::filesystem::path file = config / "settings.json";

    SettingsFile() { app.config = config; }
};

TEST_F(SettingsFile, ReadingWithoutAFileCreatesNothingAndTheFirstWriteCreatesBoth) {
    auto answer = settings::read_settings_file(app);
    ASSERT_TRUE(answer) << answer.error();
    // A missing file reads as an empty object, and the answer still carries the path where a save
    // would put it.
    EXPECT_EQ(*answer, (Json{{"path", file.string()}, {"text", "{}\n"}}));
    EXPECT_FALSE(std::filesystem::exists(config));

    // The array form of the defaults is valid settings and is saved exactly as given.
    auto written = settings::write_settings_file(app, "[]");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, nullptr);
    EXPECT_EQ(read_all(file), "[]");
    // A single name means that the save left no helper file next to it.
    EXPECT_EQ(names_in(config), std::vector<std::string>{"settings.json"});

    answer = settings::read_settings_file(app);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["text"], "[]");
}

TEST_F(SettingsFile, SavesTheTextUnchangedOrRefusesItWithTheReadersMessage) {
    // Odd spacing, a line break and trailing blanks show that saving does not reformat, unlike
    // write_settings.
    const char* kept = "{ \"theme\" : \"dark\",\n\"language\":\"ja\" }  \n";
    ASSERT_TRUE(settings::write_settings_file(app, kept));
    EXPECT_EQ(read_all(file), kept);

    auto refused = settings::write_settings_file(app, R"({"language": "ja", "language": "es"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "settings.json has errors and was not saved: duplicate field `language` at line 1 column 29");
    refused = settings::write_settings_file(app, R"({"language": 1})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "settings.json has errors and was not saved: invalid type: integer `1`, "
                               "expected a string at line 1 column 14");
    // Neither refused save may have touched the file.
    EXPECT_EQ(read_all(file), kept);
}

TEST_F(SettingsFile, SaveFailuresNameTheFolderOrTheFile) {
    // A plain file stands where a parent folder is needed, so creating the folder fails for root
    // too, which a permission bit would not ensure.
    write_all(folder / "blocker", "");
    FakeApplication blocked;
    blocked.config = folder / "blocker" / "config";
    auto no_folder = settings::write_settings_file(blocked, "{}");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "Can't create directory " + (folder / "blocker" / "config").string() +
                                     ": Not a directory (os error 20)");

    // Puts a folder at the path of the file itself. The save must fail and leave that folder in
    // place.
    std::filesystem::create_directories(file);
    auto not_a_file = settings::write_settings_file(app, "{}");
    ASSERT_FALSE(not_a_file);
    EXPECT_EQ(not_a_file.error(), "Can't save settings.json: Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(file));

    // A default FakeApplication has no configuration folder, so both functions fail before they
    // reach a file.
    FakeApplication unresolved;
    EXPECT_EQ(settings::write_settings_file(unresolved, "{}").error(),
              "Can't find the config directory: no configuration folder");
    EXPECT_EQ(settings::read_settings_file(unresolved).error(),
              "Can't find the config directory: no configuration folder");
    // The text is checked before the folder is looked for.
    EXPECT_TRUE(
        settings::write_settings_file(unresolved, "[").error().starts_with("settings.json has errors"));
}

// A write that fails part-way (here: the file-size limit, which holds for root too) must leave the
// old file whole and no temporary file behind.
TEST_F(SettingsFile, AWriteThatFailsPartWayLeavesTheOldFileWhole) {
    const std::string old_text = "{\"language\": \"ja\"}";
    ASSERT_TRUE(settings::write_settings_file(app, old_text));
    // 15 characters before the x's, 4096 of them and 2 after make 4113 bytes, far beyond the limit
    // of 100 set below. The 18 bytes of the old text were saved before the limit applied.
    std::string new_text = "{\"toolchain\": \"" + std::string(4096, 'x') + "\"}";

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. While it is ignored, a write beyond the limit fails
    // with an error that the save can report.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowers the soft limit and leaves the hard one alone, so that a process without privileges
    // can raise it again afterwards.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = settings::write_settings_file(app, new_text);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Both settings affect the whole process, so they are restored before the first ASSERT can
    // leave the test. The limit goes back first, as the signal must stay ignored while the limit
    // is in force.
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Can't save settings.json: File too large (os error 27)");
    EXPECT_EQ(read_all(file), old_text);
    EXPECT_EQ(names_in(config), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, ASaveKeepsPermissionsAndWritesThroughALink) {
    std::filesystem::create_directories(folder / "dotfiles");
    std::filesystem::create_directories(config);
    auto target = folder / "dotfiles" / "settings.json";
    write_all(target, "{}");
    ::chmod(target.c_str(), 0600);
    // A relative link is resolved from the folder that holds it: from config, ".." is the
    // temporary folder, so the link leads to the target in dotfiles.
    std::filesystem::create_symlink("../dotfiles/settings.json", file);

    ASSERT_TRUE(settings::write_settings_file(app, "{\"language\": \"es\"}"));
    // Renaming a new file onto the link's own path would have replaced the link and left the
    // target with its old text.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(read_all(target), "{\"language\": \"es\"}");
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits. 0600 differs from the 0644 expected of a new file below,
    // so a save that lost the old permissions would be noticed.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A helper file would be left in the target's folder, so that is the one to look at.
    EXPECT_EQ(names_in(folder / "dotfiles"), std::vector<std::string>{"settings.json"});

    // A link whose target is not there yet is followed as well: the save creates the target.
    std::filesystem::remove(target);
    ASSERT_TRUE(settings::write_settings_file(app, "{}"));
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(read_all(target), "{}");

    // A new file gets 0666 less the umask.
    std::filesystem::remove(file);
    // The umask belongs to the process and varies between machines. Fixing it at 022 makes the
    // result predictable, 0666 without 022 being 0644, and it is put back right after the save.
    mode_t previous_mask = ::umask(022);
    auto written = settings::write_settings_file(app, "{}");
    ::umask(previous_mask);
    ASSERT_TRUE(written);
    // lstat does not follow links, so the check below would notice if the path were still a link.
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(SettingsFile, ReadFailuresNameTheBareFileName) {
    std::filesystem::create_directories(config);
    write_all(file, "");
    auto empty = settings::read_settings_file(app);
    ASSERT_TRUE(empty);
    // An empty file is answered as it is, unlike a missing one, which reads as "{}\n".
    EXPECT_EQ((*empty)["text"], "");

    // The literal is split because a hex escape takes in all the hex digits that follow, and the
    // "a" of "ais" is one. In UTF-8 the byte E7 opens a three-byte sequence, which "a" cannot
    // continue.
    write_all(file, "{\"name\": \"Fran\xE7"
                    "ais\"}");
    EXPECT_EQ(settings::read_settings_file(app).error(),
              "Can't read settings.json: stream did not contain valid UTF-8");

    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    EXPECT_EQ(settings::read_settings_file(app).error(),
              "Can't read settings.json: Is a directory (os error 21)");
}

TEST_F(SettingsFile, AnUnreadableFileIsAReadError) {
    // Root passes the permission check, so the read would succeed and the test would fail for no
    // good reason.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    std::filesystem::create_directories(config);
    write_all(file, "{}");
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(settings::read_settings_file(app).error(),
              "Can't read settings.json: Permission denied (os error 13)");
}

// Loading gives plain Settings and has no error to hand back. Whatever goes wrong with the folder,
// the file or its text, the caller gets the defaults.
TEST_F(SettingsFile, LoadSettingsFallsBackToTheDefaultsSilently) {
    auto is_default = [](const settings::Settings& values) {
        return values.korvo.program.empty() && values.korvo.args.empty() && values.korvo.env.empty() &&
               values.toolchain.empty() && values.probe_rs.empty() && values.language == "en";
    };
    EXPECT_TRUE(is_default(settings::load_settings(app)));
    // Here there is no configuration folder at all, while the line above has a folder path but no
    // file.
    EXPECT_TRUE(is_default(settings::load_settings(FakeApplication{})));

    std::filesystem::create_directories(config);
    // The fourth text starts with a valid object that sets "ja", yet the defaults are expected: a
    // faulty text is dropped as a whole and not used in part.
    for (const char* text :
         {"null", "", "{\"language\": 1}", "{\"language\": \"ja\"} trailing", "{\"language\": \"\xFF\"}"}) {
        write_all(file, text);
        EXPECT_TRUE(is_default(settings::load_settings(app))) << text;
    }

    write_all(
        file,
        R"({"korvo": {"program": "k", "args": ["a"], "env": {"X": "1"}}, "probeRs": "/p", "language": "ja"})");
    // Shows that the defaults above were not simply the constant answer.
    auto loaded = settings::load_settings(app);
    EXPECT_EQ(loaded.korvo.program, "k");
    EXPECT_EQ(loaded.korvo.args, std::vector<std::string>{"a"});
    EXPECT_EQ(loaded.korvo.env, (std::map<std::string, std::string>{{"X", "1"}}));
    EXPECT_EQ(loaded.probe_rs, "/p");
    EXPECT_EQ(loaded.language, "ja");
}

} // namespace
