// Opening a project: the record read from the project file, canonical paths, the recent list and
// the commands that need an open project.

#include "project/project.h"

#include "lib/managed_states.h"
#include "support/command_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace project = korvo_studio_lib::project;
using korvo_studio_lib::Json;
using korvo_studio_lib::Reply;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::TempDir;
using korvo_studio_lib::testing::read_all;
using korvo_studio_lib::testing::write_all;

namespace {

// Projects are made on disk with make_project and opened through the command, and the recent list
// is read back through get_state, so tests see what a caller of the commands would see.
class OpenProject : public korvo_studio_lib::testing::CommandFixture {
  protected:

    Reply open(const std::string& path) { return call("open_project", {{"path", path}}); }

    // A failed get_state gives a null value, which never equals the arrays the tests expect, so
    // the failure still shows.
    Json recent() {
        auto state = call("get_state", Json::object());
        return state ? (*state)["recent"] : Json();
    }

    // The file is named after its folder, so "demo" gives demo/demo.kpj. Calling it again with the
    // same name overwrites the text, and the returned path is what tests compare with.
    std::filesystem::path make_project(const std::string& name, std::string_view text = "") {
        auto path = folder / name / (name + ".kpj");
        write_all(path, text);
        return path;
    }
};

TEST_F(OpenProject, ContentProblemsGiveTheDefaults) {
    struct Case {
        const char* what;
        const char* text;
        const char* chip;
        const char* entry;
        const char* build_path;
    };
    // Problems are not repaired key by key: a duplicate key makes the whole text invalid TOML, so
    // the chip read before it is lost, and a chip of the wrong type also drops the "app.py" beside
    // it. A missing key gets its default, while one that is present but empty stays empty. The
    // number in "name" does no harm.
    const Case cases[] = {
        {"empty file", "", "", "main.py", "build"},
        {"not TOML", "this is [not toml", "", "main.py", "build"},
        {"not TOML though it names a chip", "[project]\nchip = \"STM32F103C8Tx\"\nchip = \"x\"\n", "",
         "main.py", "build"},
        {"no project table", "[build]\njobs = 4\n", "", "main.py", "build"},
        {"project is not a table", "project = 5\n", "", "main.py", "build"},
        {"chip is a number", "[project]\nchip = 5\nentry = \"app.py\"\n", "", "main.py", "build"},
        {"all three keys",
         "[project]\nchip = \"STM32F103C8Tx\"\nentry = \"app.py\"\nbuildPath = \"out/bin\"\n",
         "STM32F103C8Tx", "app.py", "out/bin"},
        {"present but empty values stay empty", "[project]\nentry = \"\"\nbuildPath = \"\"\nname = 3\n", "",
         "", ""},
        {"dotted keys and a byte-order mark", "\xEF\xBB\xBFproject.chip = 'STM32G0'\n", "STM32G0", "main.py",
         "build"},
    };
    for (const auto& test : cases) {
        auto path = make_project("demo", test.text);
        // Reading the record directly keeps the open project and the recent list out of this test.
        auto record = project::read_project(path);
        ASSERT_TRUE(record) << test.what << ": " << record.error();
        EXPECT_EQ(record->chip, test.chip) << test.what;
        EXPECT_EQ(record->entry, test.entry) << test.what;
        EXPECT_EQ(record->build_path, test.build_path) << test.what;
        EXPECT_EQ(record->dir, path.parent_path()) << test.what;
    }
}

TEST_F(OpenProject, TheNameIsTheFileNameWithoutItsLastExtension) {
    // Only the last extension goes, so "my.board.kpj" keeps its first dot. In ".kpj" the leading
    // dot starts a name rather than an extension, so the name stays whole.
    const std::pair<const char*, const char*> cases[] = {
        {"blink.kpj", "blink"}, {"my.board.kpj", "my.board"}, {".kpj", ".kpj"}, {"plain", "plain"}};
    for (const auto& [file, name] : cases) {
        write_all(folder / file, "");
        auto record = project::read_project(folder / file);
        ASSERT_TRUE(record) << file;
        EXPECT_EQ(record->kpj, file);
        EXPECT_EQ(record->name, name);
    }
}

TEST_F(OpenProject, UnreadableFilesFailWithTheReadersText) {
    auto invalid = make_project("latin", "[project]\nchip = \"caf\xE9\"\n");
    // The path passed has an extra "." part but the message shows it without one: read errors name
    // the resolved path, unlike the failure to resolve further down.
    EXPECT_EQ(open((folder / "latin" / "." / "latin.kpj").string()),
              std::unexpected("Can't read " + invalid.string() + ": stream did not contain valid UTF-8"));
    std::filesystem::create_directories(folder / "folder.kpj");
    EXPECT_EQ(
        open((folder / "folder.kpj").string()),
        std::unexpected("Can't read " + (folder / "folder.kpj").string() + ": Is a directory (os error 21)"));
    // A path that does not resolve is named exactly as it was passed.
    EXPECT_EQ(
        open("missing/../x.kpj"),
        std::unexpected(std::string("Can't open missing/../x.kpj: No such file or directory (os error 2)")));
    // Nothing failed here opens anything or touches the list.
    EXPECT_EQ(call("list_files", Json::object()), std::unexpected(std::string("No project is open")));
    // Each failure above has to come before the recent list is updated, or a broken project would
    // be offered again.
    EXPECT_EQ(recent(), Json::array());
}

TEST_F(OpenProject, AProjectFileThatIsADeviceBehindALinkIsRefusedUnread) {
    // /dev/zero never ends: read whole, it would hold the program for ever.
    std::filesystem::create_directories(folder / "blink");
    std::filesystem::create_symlink("/dev/zero", folder / "blink" / "blink.kpj");
    // The message names the link's target because the path is resolved before the file is read.
    EXPECT_EQ(open((folder / "blink" / "blink.kpj").string()),
              std::unexpected(std::string("Can't read /dev/zero: not a regular file (a character device)")));
    EXPECT_EQ(recent(), Json::array());
}

TEST_F(OpenProject, StoresTheResolvedPathAndAnswersTheRecord) {
    auto real = make_project("blink", "[project]\nchip = \"STM32F103C8Tx\"\n");
    std::filesystem::create_directory_symlink(folder / "blink", folder / "alias");
    // The path goes through the link twice and has "." and ".." parts, yet it still ends at
    // blink/blink.kpj. The reply and the recent list must both show that one resolved form.
    auto reply = open((folder / "alias" / ".." / "alias" / "." / "blink.kpj").string());
    ASSERT_TRUE(reply) << reply.error();
    // Comparing dumps also fixes the order of the keys. The entry and build folder are absent from
    // the file, so the defaults appear.
    EXPECT_EQ(reply->dump(), Json({{"dir", (folder / "blink").string()},
                                   {"kpj", "blink.kpj"},
                                   {"name", "blink"},
                                   {"chip", "STM32F103C8Tx"},
                                   {"entry", "main.py"},
                                   {"buildPath", "build"}})
                                 .dump());
    EXPECT_EQ(recent(), Json::array({real.string()}));
    // The record must also be kept in the application's state, which the later project commands
    // work from.
    auto current = project::current_project(project::current_state(app));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->dir, folder / "blink");
}

TEST_F(OpenProject, RecentListKeepsTenDistinctProjectsNewestFirst) {
    std::vector<std::string> paths;
    for (int i = 0; i < 11; ++i)
        paths.push_back(make_project("p" + std::to_string(i)).string());
    for (const auto& path : paths)
        ASSERT_TRUE(open(path));
    // Eleven projects are opened, p0 first, so the oldest falls off and p10 down to p1 remain.
    Json expected = Json::array();
    for (int i = 10; i >= 1; --i)
        expected.push_back(paths[i]);
    EXPECT_EQ(recent(), expected);

    // Opening one already listed moves it to the front.
    ASSERT_TRUE(open(paths[5]));
    // p10 is at index 0, so p5 is at index 10 - 5 = 5. Taking it out and putting it in front keeps
    // ten entries; nothing else drops off.
    expected.erase(5);
    expected.insert(expected.begin(), paths[5]);
    EXPECT_EQ(recent(), expected);
}

TEST_F(OpenProject, StartsFromTheLegacyListInSettings) {
    auto path = make_project("blink");
    // No state.json is written here, so the list can only come from settings.json.
    write_all(config / "settings.json", R"({"recent": ["/old/one.kpj"], "flashOnly": true})");
    ASSERT_TRUE(open(path.string()));
    // The newly opened path goes before the old entry, which is kept although nothing checks that
    // its file exists, and flashOnly is carried over as well. The text comparison pins the
    // two-space layout.
    EXPECT_EQ(read_all(config / "state.json"),
              "{\n  \"recent\": [\n    \"" + path.string() +
                  "\",\n    \"/old/one.kpj\"\n  ],\n  \"flashOnly\": true\n}");
}

TEST_F(OpenProject, AConfigurationFolderThatCannotBeWrittenDoesNotStopTheOpen) {
    write_all(folder / "not-a-folder", "");
    // The parent is a regular file, so the folder cannot be made even by root, whom permissions
    // alone would not stop.
    app.config = folder / "not-a-folder" / "config";
    auto reply = open(make_project("blink").string());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["name"], "blink");
}

TEST_F(OpenProject, AFolderNameThatIsNotUtf8IsReportedAfterTheProjectIsOpen) {
    std::filesystem::path odd = folder / "caf\xE9";
    write_all(odd / "blink.kpj", "");
    // The link's plain name lets the command's argument be valid UTF-8, while the resolved path
    // contains the byte E9. The trouble therefore appears only once the project has been resolved.
    std::filesystem::create_directory_symlink(odd, folder / "cafe");
    EXPECT_EQ(open((folder / "cafe" / "blink.kpj").string()),
              std::unexpected(std::string("path contains invalid UTF-8 characters")));
    // The project is open all the same, and the list names it with the replacement character.
    EXPECT_TRUE(call("list_files", Json::object()));
    // The single invalid byte E9 becomes U+FFFD, written in UTF-8 as EF BF BD.
    EXPECT_EQ(recent(), Json::array({(folder / "caf\xEF\xBF\xBD" / "blink.kpj").string()}));
}

TEST_F(OpenProject, ProjectCommandsNeedAnOpenProjectButReadTheirArgumentsFirst) {
    // Each call has all its arguments, so the missing project is the one thing left to refuse it.
    const std::pair<const char*, Json> cases[] = {
        {"list_files", Json::object()},
        {"read_file", {{"path", "main.py"}}},
        {"write_file", {{"path", "main.py"}, {"content", ""}}},
        {"create_file", {{"path", "new.py"}}},
        {"rename_project", {{"kpj", "b.kpj"}}},
    };
    for (const auto& [name, args] : cases)
        EXPECT_EQ(call(name, args), std::unexpected(std::string("No project is open"))) << name;
    // No project is open here either, yet the missing path is what gets reported, which shows that
    // the arguments are checked first.
    EXPECT_EQ(
        call("write_file", {{"content", "x"}}),
        std::unexpected(std::string(
            "invalid args `path` for command `write_file`: command write_file missing required key path")));
}

} // namespace
