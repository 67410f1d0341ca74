// The chip catalog: korvo's output checked and extended, the version rule, the error tail, and the
// one-entry cache. korvo is played by small shell scripts.

#include "chips/catalog.h"

#include "lib/managed_states.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace chips = korvo_studio_lib::chips;
using korvo_studio_lib::Json;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::TempDir;
using korvo_studio_lib::testing::read_all;

namespace {

// Writes body as an executable shell script and creates the folders above it. Writing to the same
// path again replaces the script, which lets a test change what korvo does between two loads. The
// stream is a temporary, so the file is closed before anything runs it; Linux refuses to execute a
// file that is still open for writing.
void write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
}

// Gives each test its own resource and config folders and a fresh application, so no cached
// catalog passes from one test to the next. The folder member comes first because the two paths
// below are built from it.
class ChipCatalog : public ::testing::Test {
  protected:
    TempDir folder;
    FakeApplication app;
    std::filesystem::path korvo = folder / "resources" / "korvo" / "korvo";
    std::filesystem::path runs = folder / "runs";

    // The catalog keeps its cached entry in a managed state, so the states are registered before
    // any load.
    ChipCatalog() {
        app.resource = folder / "resources";
        app.config = folder / "config";
        korvo_studio_lib::register_managed_states(app.registry);
    }

    // A shipped korvo that notes each run's arguments and prints `output`.
    void ship_printing(const std::string& output) {
        // The output goes through a file and cat, so quotes and backslashes in the JSON need no
        // shell quoting.
        std::ofstream(folder / "output.json", std::ios::binary) << output;
        write_script(korvo, "echo \"$*\" >> '" + runs.string() + "'\ncat '" +
                                (folder / "output.json").string() + "'\n");
    }

    void write_settings(const std::string& text) {
        std::filesystem::create_directories(folder / "config");
        std::ofstream(folder / "config" / "settings.json") << text;
    }

    // Counts runs by the lines in the log, which holds only while a script appends one line per
    // run.
    std::size_t run_count() {
        std::istringstream lines(read_all(runs));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            ++count;
        return count;
    }

    // Uses the fixture's one application, so successive loads in a test share the same cache.
    std::expected<Json, std::string> load() { return chips::load_chip_catalog(app); }
};

TEST(ParseVersion, AcceptsThreeUnsignedDecimals) {
    struct Case {
        const char* text;
        std::optional<chips::Version> version;
    };
    const Case cases[] = {
        {"0.0.2", chips::Version{0, 0, 2}},
        {"10.020.3", chips::Version{10, 20, 3}},
        {"+1.+2.+3", chips::Version{1, 2, 3}},
        {"4294967295.0.0", chips::Version{4294967295u, 0, 0}},
        {"4294967296.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.", std::nullopt},
        {"1.+.3", std::nullopt},
        {"1.-2.3", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& test : cases)
        EXPECT_EQ(chips::parse_version(test.text), test.version) << test.text;
}

// The comparison is made against 0.0.2, part by part as numbers: 0.0.10 is newer, although as text
// it sorts before 0.0.2. An equal version is not newer.
TEST_F(ChipCatalog, AddsMaxKorvoAndNewerByNumericVersion) {
    struct Case {
        const char* version;
        bool newer;
    };
    const Case cases[] = {
        {"0.0.3", true}, {"0.0.2", false}, {"0.0.1", false}, {"0.1.0", true}, {"0.0.10", true}};
    for (const auto& test : cases) {
        // Calls the query directly, past the cache and the lookup of the program. The last
        // argument, korvo, becomes $0 of the inline script, so arguments added after it are plain
        // positional ones that the script ignores.
        auto reply = chips::query_chips(
            {"sh",
             {"-c",
              std::string("printf '{\"version\": \"") + test.version + "\", \"chips\": [], \"clock\": {}}'",
              "korvo"},
             {}});
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->dump(), std::string(R"({"version":")") + test.version +
                                     R"(","chips":[],"clock":{},"maxKorvo":"0.0.2","newer":)" +
                                     (test.newer ? "true" : "false") + "}");
    }
}

TEST_F(ChipCatalog, KeepsTheToolsKeysAndReplacesItsOwnWhereTheyStand) {
    ship_printing(R"({"newer": "maybe", "version": "0.0.1", "extra": {"b": 1, "a": [2.5]},
                      "chips": [{"name": "STM32F103C8Tx"}], "maxKorvo": 7, "clock": {"f1": {}}})");
    auto reply = load();
    ASSERT_TRUE(reply) << reply.error();
    // Key order is part of the check. newer stays first and maxKorvo stays between chips and
    // clock, with only their values replaced; when the tool sends neither, as in the test above,
    // they are added at the end.
    EXPECT_EQ(reply->dump(), R"({"newer":false,"version":"0.0.1","extra":{"b":1,"a":[2.5]},)"
                             R"("chips":[{"name":"STM32F103C8Tx"}],"maxKorvo":"0.0.2","clock":{"f1":{}}})");
    EXPECT_EQ(read_all(runs), "chips --json\n");
}

TEST_F(ChipCatalog, RefusesOutputOfTheWrongShape) {
    struct Case {
        const char* output;
        const char* error;
    };
    // The version is judged before the lists: the bare array has no chips or clock either, yet the
    // version is what gets reported. A version that is absent or not a string is shown as empty
    // text. In the last case the object takes 46 characters and a space follows, so the trailing
    // text starts at column 48.
    const Case cases[] = {
        {R"({"version": "1.2", "chips": [], "clock": {}})", R"(korvo gave the version "1.2", not x.y.z)"},
        {R"({"version": "1.2.3-beta", "chips": [], "clock": {}})",
         R"(korvo gave the version "1.2.3-beta", not x.y.z)"},
        {R"({"version": 1, "chips": [], "clock": {}})", R"(korvo gave the version "", not x.y.z)"},
        {R"({"chips": [], "clock": {}})", R"(korvo gave the version "", not x.y.z)"},
        {R"(["0.0.1"])", R"(korvo gave the version "", not x.y.z)"},
        {R"({"version": "0.0.1", "chips": {}, "clock": {}})",
         "korvo gave a chip list Studio can't read: chips, clock"},
        {R"({"version": "0.0.1", "chips": []})", "korvo gave a chip list Studio can't read: chips, clock"},
        {"usage: korvo [command]\n",
         "korvo gave a chip list Studio can't read: expected value at line 1 column 1"},
        {R"({"version": "0.0.1", "chips": [], "clock": {}} trailing)",
         "korvo gave a chip list Studio can't read: trailing characters at line 1 column 48"},
    };
    for (const auto& test : cases) {
        // The command is the same in each round, so the loop relies on failures not being cached;
        // otherwise the first error would come back for the later rows.
        ship_printing(test.output);
        auto reply = load();
        ASSERT_FALSE(reply) << test.output;
        EXPECT_EQ(reply.error(), test.error) << test.output;
    }
}

TEST_F(ChipCatalog, AFailedRunReportsTheTrimmedTailOfItsErrorOutput) {
    // The cut at 2000 bytes from the end falls inside a two-byte character, which is dropped.
    std::string tail(1996, 'x');
    // The error output ends in 1996 x, two spaces and a newline, 1999 bytes, so the 2000th byte
    // from the end is the second half of the character written as \303\251. Trimming then removes
    // the spaces and the newline, which leaves exactly tail. The script also prints a valid
    // catalog, so the exit status alone makes this a failure.
    write_script(korvo, "printf '%s' '{\"version\": \"0.0.1\", \"chips\": [], \"clock\": {}}'\n"
                        "head -c 3000 /dev/zero | tr '\\0' 'a' >&2\n"
                        "printf '\\303\\251%s  \\n' '" +
                            tail + "' >&2\nexit 1\n");
    auto reply = load();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "korvo could not list the chips; Studio needs korvo 0.0.2 or later. " + tail);

    // $$ is the script's own shell, so this run ends by a signal and has no exit code. It is
    // reported in the same way, with the blank line and the indent trimmed.
    write_script(korvo, "printf '\\n  unknown command: chips\\n' >&2\nkill -9 $$\n");
    reply = load();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              "korvo could not list the chips; Studio needs korvo 0.0.2 or later. unknown command: chips");
}

TEST_F(ChipCatalog, AProgramThatCannotStartNamesTheProgramAsResolved) {
    // Nothing configured and nothing shipped: the bare name, looked up on a PATH that lacks it.
    const char* saved = std::getenv("PATH");
    // Copied because the pointer from getenv may not survive the setenv below.
    std::string path = saved ? saved : "";
    ::setenv("PATH", folder.path().c_str(), 1);
    auto reply = load();
    ::setenv("PATH", path.c_str(), 1);
    // Asserted only after PATH is restored, since a failing ASSERT leaves the test at once and
    // later tests would inherit the changed PATH.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Can't run korvo to get the chips: No such file or directory (os error 2)");

    write_settings(R"({"korvo": {"program": "/nonexistent/korvo"}})");
    reply = load();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              "Can't run /nonexistent/korvo to get the chips: No such file or directory (os error 2)");
}

TEST_F(ChipCatalog, RunsOncePerCommandAndNeverKeepsAFailure) {
    ship_printing(R"({"version": "0.0.2", "chips": [], "clock": {}})");
    write_settings(R"({"korvo": {"program": ")" + korvo.string() + R"(", "args": ["--quiet"]}})");

    auto first = load();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(load(), first);
    // Equal replies alone would not prove a cache hit, since the script prints the same text each
    // time; the run count does.
    EXPECT_EQ(run_count(), 1u);

    // Another argument or another environment is another command.
    write_settings(R"({"korvo": {"program": ")" + korvo.string() + R"(", "args": ["--loud"]}})");
    EXPECT_TRUE(load());
    EXPECT_EQ(run_count(), 2u);
    write_settings(R"({"korvo": {"program": ")" + korvo.string() +
                   R"(", "args": ["--loud"], "env": {"KORVO_LOG": "1"}}})");
    EXPECT_TRUE(load());
    EXPECT_TRUE(load());
    EXPECT_EQ(run_count(), 3u);
    // The last two lines are alike because those runs differ only in the environment, which the
    // log does not show.
    EXPECT_EQ(read_all(runs), "--quiet chips --json\n--loud chips --json\n--loud chips --json\n");

    // A failing run is tried again on the next call, and leaves the cached entry alone.
    std::filesystem::path broken = folder / "broken";
    // The script fails while this file exists, so the test can repair korvo later without touching
    // the command or the settings.
    std::ofstream(broken) << "1";
    write_script(korvo, "echo \"$*\" >> '" + runs.string() + "'\nif [ -e '" + broken.string() +
                            "' ]; then echo broken >&2; exit 3; fi\necho '{\"version\": \"0.0.3\", "
                            "\"chips\": [], \"clock\": {}}'\n");
    write_settings(R"({"korvo": {"program": ")" + korvo.string() + R"(", "args": ["--new"]}})");
    EXPECT_FALSE(load());
    EXPECT_FALSE(load());
    // Three earlier runs plus two failing ones: the second failure started the tool again.
    EXPECT_EQ(run_count(), 5u);
    {
        auto& catalog = chips::catalog_state(app);
        // The enclosing block releases the lock before the next load, which uses the same state.
        std::lock_guard lock(catalog.mutex);
        ASSERT_TRUE(catalog.entry);
        // KORVO_LOG belongs to the last command that succeeded, so the failed runs with --new did
        // not replace the entry.
        EXPECT_EQ(catalog.entry->command.env.at("KORVO_LOG"), "1");
    }
    std::filesystem::remove(broken);
    auto fixed = load();
    ASSERT_TRUE(fixed) << fixed.error();
    // The cached catalog was for 0.0.2, which is not newer, so true can only come from the new
    // run's 0.0.3.
    EXPECT_EQ((*fixed)["newer"], true);
    EXPECT_EQ(run_count(), 6u);
}

TEST_F(ChipCatalog, TheToolSeesTheConfiguredEnvironmentAndNoInput) {
    // With no input, read fails at once and the script goes on to print; a line on its input would
    // make it exit with 9 and fail the load.
    write_script(korvo,
                 "read line && exit 9\nprintf '{\"version\": \"0.0.1\", \"chips\": [\"%s\"], \"clock\": {}}' "
                 "\"$KORVO_CHIP_FAMILY\"\n");
    // Only the environment is configured, so the shipped korvo is still the program that runs.
    write_settings(R"({"korvo": {"env": {"KORVO_CHIP_FAMILY": "f1"}}})");
    auto reply = load();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["chips"], Json::array({"f1"}));
}

TEST_F(ChipCatalog, TheDispatcherAnswersFromTheMainThreadOnceTheToolIsDone) {
    ship_printing(R"({"version": "0.0.2", "chips": [], "clock": {}})");
    // Shared with the callback, so the slot stays valid even if an ASSERT ends the test before the
    // answer arrives.
    auto reply = std::make_shared<std::optional<korvo_studio_lib::Reply>>();
    bool handled = korvo_studio_lib::invoke_handler(
        app, korvo_studio_lib::Request{"chip_catalog", korvo_studio_lib::platform::json::Value{}, {}},
        [reply](korvo_studio_lib::Reply r) { *reply = std::move(r); });
    EXPECT_TRUE(handled);
    // invoke_handler returns with the request accepted but unanswered; the callback has run by the
    // time run_pending returns.
    EXPECT_FALSE(reply->has_value());
    ASSERT_TRUE(app.run_pending());
    ASSERT_TRUE(reply->has_value());
    ASSERT_TRUE(reply->value()) << reply->value().error();
    EXPECT_EQ(reply->value()->at("maxKorvo"), "0.0.2");
}

} // namespace
