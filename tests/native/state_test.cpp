// state.json: its exact layout, the fall-back to the old keys in settings.json, and the recent list.

#include "state.h"

#include "support/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace state = korvo_studio_lib::state;
using korvo_studio_lib::Json;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::TempDir;
using korvo_studio_lib::testing::read_all;
using korvo_studio_lib::testing::write_all;

namespace {

// Each test has its own temporary folder, and the fake application is pointed at a "config" folder
// that nothing here creates. Tests therefore begin with neither JSON file present and add the ones
// they need.
class StateFile : public ::testing::Test {
  protected:
    TempDir folder;
    FakeApplication app;
    // Each path is built from the member declared above it, so folder, config and the two file
    // paths must keep this order: members are initialised in declaration order.
    std::filesystem::path config = folder / "config";
    std::filesystem::path state_json = config / "state.json";
    std::filesystem::path settings_json = config / "settings.json";

    StateFile() { app.config = config; }
};

TEST_F(StateFile, IsWrittenInItsExactLayout) {
    // The config folder doesn't exist yet, so a successful save also shows that saving creates it.
    // An empty list stays on one line, and the file ends without a newline.
    ASSERT_TRUE(state::save_state(app, {}));
    EXPECT_EQ(read_all(state_json), "{\n  \"recent\": [],\n  \"flashOnly\": false\n}");

    ASSERT_TRUE(state::save_state(app, {{"/home/ü/a.kpj", "C:\\p\\\"q\".kpj"}, true}));
    EXPECT_EQ(read_all(state_json), "{\n"
                                    "  \"recent\": [\n"
                                    "    \"/home/ü/a.kpj\",\n"
                                    "    \"C:\\\\p\\\\\\\"q\\\".kpj\"\n"
                                    "  ],\n"
                                    "  \"flashOnly\": true\n"
                                    "}");
    auto again = state::read_state(app);
    EXPECT_EQ(again.recent, (std::vector<std::string>{"/home/ü/a.kpj", "C:\\p\\\"q\".kpj"}));
    EXPECT_TRUE(again.flash_only);
}

TEST_F(StateFile, FallsBackToTheOldKeysOfSettingsJsonUntilTheFirstSave) {
    const char* settings_text = R"({"korvo": {"program": "k"}, "recent": ["/p/one.kpj"], "flashOnly": true})";
    write_all(settings_json, settings_text);
    EXPECT_EQ(state::get_state(app), (Json{{"recent", {"/p/one.kpj"}}, {"flashOnly", true}}));

    // Changing only the flag still writes a whole state: the recent list comes from settings.json
    // through the fall-back and is carried over into the new state.json.
    ASSERT_TRUE(state::set_flash_only(app, false));
    EXPECT_EQ(read_all(state_json),
              "{\n  \"recent\": [\n    \"/p/one.kpj\"\n  ],\n  \"flashOnly\": false\n}");
    // The old keys stay in settings.json untouched. Its flashOnly still says true, so the false
    // read next can only come from state.json, which now takes precedence.
    EXPECT_EQ(read_all(settings_json), settings_text);
    EXPECT_EQ(state::get_state(app), (Json{{"recent", {"/p/one.kpj"}}, {"flashOnly", false}}));
}

TEST_F(StateFile, AnUnreadableStateFileIsIgnoredAndOverwrittenByTheNextSave) {
    // The legacy entry tells the two outcomes apart: a fall-back yields this path, whereas plain
    // defaults would give an empty list.
    write_all(settings_json, R"({"recent": ["/legacy.kpj"]})");
    struct Case {
        const char* what;
        const char* text;
    };
    // One fault rejects the whole file. With ["/a.kpj", 1], for example, the valid first path is
    // not kept either. The array form holds at most two items, so a third makes it unreadable.
    const Case unreadable[] = {
        {"not JSON", "{\"recent\": ["},
        {"text after the value", "{} {}"},
        {"not UTF-8", "{\"recent\": [\"/caf\xE9.kpj\"]}"},
        {"null list", R"({"recent": null})"},
        {"a number in the list", R"({"recent": ["/a.kpj", 1]})"},
        {"a string for the flag", R"({"flashOnly": "true"})"},
        {"a member twice", R"({"flashOnly": true, "flashOnly": false})"},
        {"a long array", R"([[], true, 1])"},
        {"not a record", "true"},
    };
    for (const auto& test : unreadable) {
        write_all(state_json, test.text);
        auto read = state::read_state(app);
        EXPECT_EQ(read.recent, std::vector<std::string>{"/legacy.kpj"}) << test.what;
        EXPECT_FALSE(read.flash_only) << test.what;
    }

    // state.json still holds the text of the last case here. The save replaces it and keeps the
    // list that came from settings.json.
    ASSERT_TRUE(state::set_flash_only(app, true));
    EXPECT_EQ(read_all(state_json),
              "{\n  \"recent\": [\n    \"/legacy.kpj\"\n  ],\n  \"flashOnly\": true\n}");
}

TEST_F(StateFile, ReadsEitherFormAndDefaultsWhatIsMissing) {
    // The array form goes by position: the list first, then the flag. Either may be left out from
    // the end, and unknown members such as "other" are ignored.
    const std::pair<const char*, state::State> cases[] = {
        {"{}", {}},
        {R"({"flashOnly": true, "other": [1]})", {{}, true}},
        {R"([["/a.kpj", "/b.kpj"], true])", {{"/a.kpj", "/b.kpj"}, true}},
        {R"([["/a.kpj"]])", {{"/a.kpj"}, false}},
        {"[]", {}},
    };
    for (const auto& [text, expected] : cases) {
        write_all(state_json, text);
        auto read = state::read_state(app);
        EXPECT_EQ(read.recent, expected.recent) << text;
        EXPECT_EQ(read.flash_only, expected.flash_only) << text;
    }

    // settings.json without the two keys, or none at all, gives the defaults.
    std::filesystem::remove(state_json);
    write_all(settings_json, R"({"language": "ja"})");
    EXPECT_EQ(state::get_state(app), (Json{{"recent", Json::array()}, {"flashOnly", false}}));
    // Without a configuration folder, reading still answers with the defaults; only saving reports
    // the problem.
    EXPECT_EQ(state::get_state(FakeApplication{}), (Json{{"recent", Json::array()}, {"flashOnly", false}}));
}

TEST_F(StateFile, SaveFailuresAreReported) {
    FakeApplication unresolved;
    EXPECT_EQ(state::set_flash_only(unresolved, true).error(),
              "Can't find the config directory: no configuration folder");

    // A regular file stands where a parent folder is needed, so creating "config" below it fails
    // with "Not a directory".
    write_all(folder / "blocker", "");
    FakeApplication blocked;
    blocked.config = folder / "blocker" / "config";
    EXPECT_EQ(state::set_flash_only(blocked, true).error(), "Can't create directory " +
                                                                (folder / "blocker" / "config").string() +
                                                                ": Not a directory (os error 20)");

    // A folder occupies the place of the file itself. Reading it raises no error of its own, so
    // what is reported is the failed save.
    std::filesystem::create_directories(state_json);
    EXPECT_EQ(state::set_flash_only(app, true).error(),
              "Can't save state.json: Is a directory (os error 21)");
}

TEST(RecentList, KeepsTheTenNewestWithoutDuplicates) {
    state::State list;
    list.flash_only = true;
    // Eleven entries go into a list of ten: /p1.kpj, the oldest, drops off the end and /p2.kpj
    // becomes the last.
    for (int i = 1; i <= 11; ++i)
        state::remember_recent(list, "/p" + std::to_string(i) + ".kpj");
    ASSERT_EQ(list.recent.size(), 10u);
    EXPECT_EQ(list.recent.front(), "/p11.kpj");
    EXPECT_EQ(list.recent.back(), "/p2.kpj");
    EXPECT_TRUE(list.flash_only);

    // An entry already in the list moves to the front, so the size stays at ten and nothing falls
    // off the end.
    state::remember_recent(list, "/p5.kpj");
    ASSERT_EQ(list.recent.size(), 10u);
    EXPECT_EQ(list.recent[0], "/p5.kpj");
    EXPECT_EQ(list.recent[1], "/p11.kpj");
    EXPECT_EQ(std::count(list.recent.begin(), list.recent.end(), "/p5.kpj"), 1);

    // Paths are compared byte for byte.
    state::State exact;
    // The last path equals the first and moves it to the front. Different case or a trailing slash
    // makes a separate entry, which leaves three.
    for (const char* path : {"/a/x.kpj", "/A/x.kpj", "/a/x.kpj/", "/a/x.kpj"})
        state::remember_recent(exact, path);
    EXPECT_EQ(exact.recent, (std::vector<std::string>{"/a/x.kpj", "/a/x.kpj/", "/A/x.kpj"}));
}

TEST(RecentList, RenameReplacesInPlace) {
    // Renaming changes every match and keeps its position, unlike remembering, which moves an
    // entry to the front.
    state::State list{{"/a.kpj", "/old.kpj", "/b.kpj", "/old.kpj"}, false};
    state::rename_recent(list, "/old.kpj", "/new.kpj");
    EXPECT_EQ(list.recent, (std::vector<std::string>{"/a.kpj", "/new.kpj", "/b.kpj", "/new.kpj"}));

    state::rename_recent(list, "/missing.kpj", "/x.kpj");
    EXPECT_EQ(list.recent, (std::vector<std::string>{"/a.kpj", "/new.kpj", "/b.kpj", "/new.kpj"}));

    // Renaming to a path that is already listed doesn't merge the two entries, so /a.kpj now
    // appears twice.
    state::rename_recent(list, "/b.kpj", "/a.kpj");
    EXPECT_EQ(list.recent, (std::vector<std::string>{"/a.kpj", "/new.kpj", "/a.kpj", "/new.kpj"}));

    state::rename_recent(list, "/NEW.kpj", "/z.kpj");
    EXPECT_EQ(list.recent[1], "/new.kpj");
}

} // namespace
