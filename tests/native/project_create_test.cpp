// Creating projects on disk and renaming the open project's file: the name rule, what is written,
// what is never overwritten, and the recent list.

#include "project/create.h"

#include "lib/managed_states.h"
#include "project/project.h"
#include "support/command_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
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

// Starts with a blank because it follows the quoted name in the message.
const std::string bad_name_tail =
    " can't be used: it must end in .kpj, can't start with . and can't contain / \\ :";

// Adds shortcuts to the command fixture, so the tests go through the same named commands and JSON
// arguments as a caller would.
class Projects : public korvo_studio_lib::testing::CommandFixture {
  protected:


    // The chip is fixed. Leaving out rcc sends an empty object, which stands for no clock
    // settings.
    Reply create(const std::string& dir, const std::string& kpj, Json rcc = Json::object()) {
        return call("create_project",
                    {{"project", {{"dir", dir}, {"kpj", kpj}, {"chip", "STM32F103C8Tx"}, {"rcc", rcc}}}});
    }

    // Asks through the command instead of reading state.json, so it shows the list as the program
    // reports it.
    Json recent() { return (*call("get_state", Json::object()))["recent"]; }

    // Replaces the whole state file, which lets a test choose the list's order and duplicates
    // freely.
    void set_recent(const Json& list) {
        write_all(config / "state.json", Json{{"recent", list}, {"flashOnly", false}}.dump());
    }
};

TEST(KpjName, TheRuleAndTheQuotedNameInItsMessage) {
    const std::pair<const char*, const char*> refused[] = {
        {"", R"("")"},
        {".kpj", R"(".kpj")"},
        {".blink.kpj", R"(".blink.kpj")"},
        {"blink.KPJ", R"("blink.KPJ")"},
        {"blink.kpj.bak", R"("blink.kpj.bak")"},
        {"src/blink.kpj", R"("src/blink.kpj")"},
        {"src\\blink.kpj", R"("src\\blink.kpj")"},
        {"c:blink.kpj", R"("c:blink.kpj")"},
        {"tab\there.kpj", R"("tab\there.kpj")"},
        {"say \"hi\"\n.kpj", R"("say \"hi\"\n.kpj")"},
        {"bell\x07.kpj", R"("bell\u{7}.kpj")"},
        {"next\xC2\x85line.kpj", R"("next\u{85}line.kpj")"},
    };
    for (const auto& [name, quoted] : refused) {
        auto checked = project::check_kpj_name(name);
        // Must stop the test on failure, since the next line reads an error that an accepted name
        // doesn't have.
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(checked.error(), std::string("Project file ") + quoted + bad_name_tail);
    }
    // Inner blanks, further dots and letters beyond ASCII are all allowed.
    for (const char* name :
         {"a.kpj", "my blink.kpj", "caf\xC3\xA9.kpj", "\xE3\x83\x96\xE3\x83\xAA.kpj", "v1.2.kpj"})
        EXPECT_TRUE(project::check_kpj_name(name)) << name;
}

TEST_F(Projects, CreatesTheFolderTheProjectFileAndTheStarterSource) {
    // Neither work nor blink exists yet, so creating has to make both levels.
    auto dir = folder / "work" / "blink";
    // Blanks and the tab around the folder and the name are trimmed. In the clock settings false
    // is a value and gets written, while null leaves its key out of the file.
    auto reply =
        create("  " + dir.string() + "\t", " blink.kpj ", {{"use_hse", false}, {"hse_value", nullptr}});
    EXPECT_EQ(reply, Reply((dir / "blink.kpj").string()));
    EXPECT_EQ(read_all(dir / "blink.kpj"),
              "[project]\nchip = \"STM32F103C8Tx\"\nentry = \"main.py\"\n\n[rcc]\nuse_hse = false\n");
    EXPECT_EQ(read_all(dir / "main.py"), project::STARTER_MAIN);
    // Pins the length, so a change to the starter text has to be made here as well.
    EXPECT_EQ(project::STARTER_MAIN.size(), 71u);
    // Creating opens nothing and leaves the recent list alone.
    EXPECT_EQ(call("list_files", Json::object()), std::unexpected(std::string("No project is open")));
    EXPECT_FALSE(std::filesystem::exists(config / "state.json"));
}

TEST_F(Projects, NeverOverwritesWhatIsAlreadyThere) {
    auto dir = folder / "blink";
    write_all(dir / "main.py", "# mine\n");
    // An existing main.py is no obstacle: the project file is added beside it and the source keeps
    // its content.
    ASSERT_TRUE(create(dir.string(), "blink.kpj"));
    EXPECT_EQ(read_all(dir / "main.py"), "# mine\n");

    write_all(folder / "other" / "blink.kpj", "# keep\n");
    // An existing project file does refuse the whole command, and it does so before a starter
    // source is written.
    EXPECT_EQ(create((folder / "other").string(), "blink.kpj"),
              std::unexpected((folder / "other" / "blink.kpj").string() + " already exists"));
    EXPECT_EQ(read_all(folder / "other" / "blink.kpj"), "# keep\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "other" / "main.py"));
}

TEST_F(Projects, CreateFailuresInTheOrderTheyAreChecked) {
    write_all(folder / "a-file", "");
    // With its ending the name has 304 bytes, above the usual Linux limit of 255 for one file
    // name.
    std::string long_name(300, 'n');
    // The second case has both an empty folder and a bad name and reports the name, so that is
    // checked first. The folder is made before the clock settings are checked, and the project
    // file is written last.
    const std::tuple<std::string, std::string, Json, std::string> cases[] = {
        {"   ", "blink.kpj", Json::object(), "Choose a project directory"},
        {"", "bad", Json::object(), "Project file \"bad\"" + bad_name_tail},
        {(folder / "a-file" / "x").string(), "blink.kpj", Json::object(),
         "Can't create directory " + (folder / "a-file" / "x").string() + ": Not a directory (os error 20)"},
        {(folder / "rcc").string(), "blink.kpj", Json{{"use_hse", "yes"}}, "[rcc] use_hse can't be a string"},
        {(folder / "long").string(), long_name + ".kpj", Json::object(),
         "Can't write " + long_name + ".kpj: File name too long (os error 36)"},
    };
    for (const auto& [dir, kpj, rcc, expected] : cases)
        EXPECT_EQ(create(dir, kpj, rcc), std::unexpected(expected)) << dir << " " << kpj;
    // Nothing is rolled back: the folder made before the refused clock value stays, empty.
    EXPECT_TRUE(std::filesystem::is_empty(folder / "rcc"));
}

// Starts each test with blink.kpj open, since renaming applies to the open project and takes just
// the new name.
class Rename : public Projects {
  protected:
    std::filesystem::path dir = folder / "blink";
    std::filesystem::path old_kpj = dir / "blink.kpj";

    void SetUp() override {
        write_all(old_kpj, "[project]\nchip = \"STM32F103C8Tx\"\n");
        ASSERT_TRUE(call("open_project", {{"path", old_kpj.string()}}));
    }

    Reply rename(const std::string& kpj) { return call("rename_project", {{"kpj", kpj}}); }
};

TEST_F(Rename, RenamesInPlaceRereadsTheFileAndKeepsTheListOrder) {
    // The old path is listed twice between other entries. Both must change where they stand,
    // without moving to the front or merging.
    set_recent({"/a.kpj", old_kpj.string(), "/b.kpj", old_kpj.string()});
    // The chip changes on disk after the project was opened. Seeing the new one in the reply
    // proves that the file is read again rather than the old record being relabelled.
    write_all(old_kpj, "[project]\nchip = \"STM32G071RBTx\"\n");
    auto reply = rename("  blinky.kpj ");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["kpj"], "blinky.kpj");
    EXPECT_EQ((*reply)["name"], "blinky");
    EXPECT_EQ((*reply)["chip"], "STM32G071RBTx");
    EXPECT_FALSE(std::filesystem::exists(old_kpj));
    auto new_kpj = (dir / "blinky.kpj").string();
    EXPECT_EQ(recent(), Json::array({"/a.kpj", new_kpj, "/b.kpj", new_kpj}));
    EXPECT_EQ(project::current_project(project::current_state(app))->kpj, "blinky.kpj");
}

TEST_F(Rename, ToItsOwnNameChangesNothingOnDisk) {
    set_recent({"/a.kpj", old_kpj.string()});
    // The target exists, but it is the project's own file, so the check for a taken name must let
    // it pass.
    auto reply = rename("blink.kpj");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["kpj"], "blink.kpj");
    EXPECT_EQ(read_all(old_kpj), "[project]\nchip = \"STM32F103C8Tx\"\n");
    EXPECT_EQ(recent(), Json::array({"/a.kpj", old_kpj.string()}));
}

TEST_F(Rename, ANameThatLeadsToTheSameFileIsNotTaken) {
    // The link's target is relative to its own folder, so alias.kpj leads to the open project
    // file.
    std::filesystem::create_symlink("blink.kpj", dir / "alias.kpj");
    auto reply = rename("alias.kpj");
    ASSERT_TRUE(reply) << reply.error();
    // symlink_status does not follow links, so this holds only if the real file took the link's
    // place. A link left there would point to a name that is gone.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "alias.kpj")));
    EXPECT_EQ(read_all(dir / "alias.kpj"), "[project]\nchip = \"STM32F103C8Tx\"\n");
}

TEST_F(Rename, NeverReplacesAnotherFile) {
    write_all(dir / "taken.kpj", "# another project\n");
    EXPECT_EQ(rename("taken.kpj"), std::unexpected(std::string("taken.kpj already exists")));
    EXPECT_EQ(read_all(dir / "taken.kpj"), "# another project\n");
    EXPECT_TRUE(std::filesystem::exists(old_kpj));

    // A file that turns up after the check is refused by the rename itself.
    auto moved = project::rename_no_replace(old_kpj, dir / "taken.kpj");
    // The function reports the plain errno value, and the caller puts it into words.
    EXPECT_EQ(moved, std::unexpected(EEXIST));
    EXPECT_EQ(read_all(dir / "taken.kpj"), "# another project\n");
    EXPECT_TRUE(std::filesystem::exists(old_kpj));
    // The same call succeeds when the target name is free, so the refusal above was due to the
    // existing file.
    EXPECT_TRUE(project::rename_no_replace(old_kpj, dir / "free.kpj"));
    EXPECT_TRUE(std::filesystem::exists(dir / "free.kpj"));
}

TEST_F(Rename, Failures) {
    EXPECT_EQ(rename("blink.kpj/"), std::unexpected("Project file \"blink.kpj/\"" + bad_name_tail));

    // Takes the file away behind the program's back, so a valid new name gets as far as the rename
    // and fails there. It is put back below for the second half.
    std::filesystem::rename(old_kpj, dir / "moved-away");
    EXPECT_EQ(rename("blinky.kpj"),
              std::unexpected(std::string("Can't rename blink.kpj: No such file or directory (os error 2)")));
    std::filesystem::rename(dir / "moved-away", old_kpj);

    // Unreadable under its new name: renamed and listed anew, but the old record stays open.
    set_recent({old_kpj.string()});
    // E9 followed by a quote is not valid UTF-8. The rename itself doesn't look at the content, so
    // the failure comes when the file is read again.
    write_all(old_kpj, "chip = \"caf\xE9\"\n");
    auto new_kpj = dir / "latin.kpj";
    EXPECT_EQ(rename("latin.kpj"),
              std::unexpected("Can't read " + new_kpj.string() + ": stream did not contain valid UTF-8"));
    EXPECT_TRUE(std::filesystem::exists(new_kpj));
    EXPECT_EQ(recent(), Json::array({new_kpj.string()}));
    // The order is rename, update the list, read. A failure in the last step undoes neither of the
    // first two, and the open record still carries the old name.
    EXPECT_EQ(project::current_project(project::current_state(app))->kpj, "blink.kpj");
}

} // namespace
