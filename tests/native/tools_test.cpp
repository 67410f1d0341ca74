// Where shipped tools are found and how the korvo command line and environment are completed.

#include "tools.h"

#include "support/fakes.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tools = korvo_studio_lib::tools;
using korvo_studio_lib::Json;
using korvo_studio_lib::settings::KorvoCommand;
using korvo_studio_lib::settings::Settings;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::TempDir;

namespace {

// Creates missing parent folders and then a small file without setting an execute bit. The stream
// is a temporary, so the file is closed and complete when the statement ends.
void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
}

// Lays out a fake installation in a temporary folder and points a fake application at it. Tests
// add files below resource and bin, then ask what is found.
class Shipped : public ::testing::Test {
  protected:
    // Must stay the first member, because the paths below are initialized from it in declaration
    // order.
    TempDir folder;
    std::filesystem::path resource = folder / "resources";
    std::filesystem::path bin = folder / "bin";
    FakeApplication app;

    // Only the two folders are created. The executable is just a name whose parent folder matters,
    // and the config folder is left for the test that needs it.
    Shipped() {
        std::filesystem::create_directories(resource);
        std::filesystem::create_directories(bin);
        app.resource = resource;
        app.executable = bin / "korvo-studio";
        app.config = folder / "config";
    }

    // Asks anew on each call, so a test can change the files between two calls and compare the
    // answers.
    Json bundled() { return tools::bundled_tools(app); }
};

TEST_F(Shipped, NothingShippedAnswersNulls) {
    EXPECT_EQ(bundled(), (Json{{"korvo", nullptr}, {"toolchain", nullptr}, {"probeRs", nullptr}}));
    // An application with no folders set must give the same nulls as one whose folders are empty.
    EXPECT_EQ(tools::bundled_tools(FakeApplication{}),
              (Json{{"korvo", nullptr}, {"toolchain", nullptr}, {"probeRs", nullptr}}));
}

TEST_F(Shipped, EachToolIsFoundInItsOwnPlace) {
    touch(resource / "korvo" / "korvo");
    touch(resource / "toolchain" / "bin" / "arm-none-eabi-gcc");
    touch(bin / "probe-rs");
    // The toolchain is reported as its root folder although its compiler is what was created,
    // while the other two answers are the files themselves.
    EXPECT_EQ(bundled(), (Json{{"korvo", (resource / "korvo" / "korvo").string()},
                               {"toolchain", (resource / "toolchain").string()},
                               {"probeRs", (bin / "probe-rs").string()}}));

    // The answer says what is shipped, not what the settings would use.
    std::filesystem::create_directories(folder / "config");
    std::ofstream(folder / "config" / "settings.json")
        << R"({"korvo": {"program": "/elsewhere/korvo"}, "toolchain": "/tc", "probeRs": "/pr"})";
    EXPECT_EQ(bundled()["korvo"], (resource / "korvo" / "korvo").string());
    // The settings file does change the command that would be run, which shows that it was
    // readable and that the bundled answer ignored it.
    EXPECT_EQ(tools::korvo_command(app).program, "/elsewhere/korvo");
}

TEST_F(Shipped, OnlyRegularFilesAfterFollowingLinksCount) {
    touch(folder / "real-korvo");
    std::filesystem::create_directories(resource / "korvo");
    std::filesystem::create_symlink(folder / "real-korvo", resource / "korvo" / "korvo");
    // The answer is the path of the link, not of the file it leads to.
    EXPECT_EQ(bundled()["korvo"], (resource / "korvo" / "korvo").string());

    // This removes the link itself and leaves its target alone, freeing the name for the next kind
    // of entry: a link to a folder, a dangling link, then a real folder.
    std::filesystem::remove(resource / "korvo" / "korvo");
    std::filesystem::create_directories(folder / "a-folder");
    std::filesystem::create_symlink(folder / "a-folder", resource / "korvo" / "korvo");
    EXPECT_EQ(bundled()["korvo"], nullptr);

    std::filesystem::remove(resource / "korvo" / "korvo");
    std::filesystem::create_symlink(folder / "missing", resource / "korvo" / "korvo");
    EXPECT_EQ(bundled()["korvo"], nullptr);

    std::filesystem::remove(resource / "korvo" / "korvo");
    std::filesystem::create_directories(resource / "korvo" / "korvo");
    EXPECT_EQ(bundled()["korvo"], nullptr);

    // The execute bit is not looked at.
    touch(bin / "probe-rs");
    // The call replaces all permission bits, leaving the file readable by its owner and executable
    // by nobody.
    std::filesystem::permissions(bin / "probe-rs", std::filesystem::perms::owner_read);
    EXPECT_EQ(bundled()["probeRs"], (bin / "probe-rs").string());
}

TEST_F(Shipped, TheToolchainNeedsItsCompilerAndProbeRsOnlyLivesBesideTheExecutable) {
    std::filesystem::create_directories(resource / "toolchain" / "bin");
    // A toolchain folder holding only an assembler does not count, and neither does a probe-rs in
    // the resource folder or next to korvo.
    touch(resource / "toolchain" / "bin" / "arm-none-eabi-as");
    touch(resource / "probe-rs");
    touch(resource / "korvo" / "probe-rs");
    EXPECT_EQ(bundled(), (Json{{"korvo", nullptr}, {"toolchain", nullptr}, {"probeRs", nullptr}}));

    touch(folder / "gcc");
    std::filesystem::create_symlink(folder / "gcc", resource / "toolchain" / "bin" / "arm-none-eabi-gcc");
    EXPECT_EQ(bundled()["toolchain"], (resource / "toolchain").string());

    FakeApplication no_executable;
    no_executable.resource = resource;
    touch(bin / "probe-rs");
    // The file exists beside the usual executable, but this application has no executable path
    // from which to find it.
    EXPECT_EQ(tools::bundled_tools(no_executable)["probeRs"], nullptr);
}

TEST_F(Shipped, PathsThatAreNotUtf8BecomeReplacementCharacters) {
    std::filesystem::path odd = folder / "res\xFF";
    touch(odd / "korvo" / "korvo");
    app.resource = odd;
    // The lookup works on the raw bytes, and only the reported text is converted: ff becomes ef bf
    // bd. That text therefore no longer names the real folder.
    EXPECT_EQ(bundled()["korvo"], (folder / "res\xEF\xBF\xBD" / "korvo" / "korvo").string());
}

TEST(ResolveKorvoCommand, UsesTheSettingThenTheShippedCopyThenTheBareName) {
    TempDir resource;
    KorvoCommand configured{"", {"--chips", "/c"}, {{"A", "1"}}};

    // The second member, the executable's folder, is left out because korvo is looked up in the
    // resource folder only. Arguments and environment carry over whichever program is chosen.
    auto bare = tools::resolve_korvo_command(configured, {resource.path(), std::nullopt});
    EXPECT_EQ(bare.program, "korvo");
    EXPECT_EQ(bare.args, configured.args);
    EXPECT_EQ(bare.env, configured.env);
    EXPECT_EQ(tools::resolve_korvo_command(configured, {}).program, "korvo");

    touch(resource / "korvo" / "korvo");
    EXPECT_EQ(tools::resolve_korvo_command(configured, {resource.path(), std::nullopt}).program,
              (resource / "korvo" / "korvo").string());

    // A configured program wins over the shipped copy and is returned unchanged, even though this
    // path does not exist.
    configured.program = "./not/there";
    auto named = tools::resolve_korvo_command(configured, {resource.path(), std::nullopt});
    EXPECT_EQ(named.program, "./not/there");
    EXPECT_EQ(named.args, configured.args);
}

TEST(ResolveTools, SettingThenShippedThenNoneOrTheBareName) {
    TempDir folder;
    tools::ShippedDirs dirs{folder / "resources", folder / "bin"};
    Settings values;
    // With nothing set or shipped the two differ: the toolchain has no fallback, while probe-rs
    // falls back to its bare name.
    EXPECT_EQ(tools::resolve_toolchain(values, dirs), std::nullopt);
    EXPECT_EQ(tools::resolve_probe_rs(values, dirs), "probe-rs");

    touch(folder / "resources" / "toolchain" / "bin" / "arm-none-eabi-gcc");
    touch(folder / "bin" / "probe-rs");
    EXPECT_EQ(tools::resolve_toolchain(values, dirs), (folder / "resources" / "toolchain").string());
    EXPECT_EQ(tools::resolve_probe_rs(values, dirs), (folder / "bin" / "probe-rs").string());

    // Both shipped copies are still on disk, so these missing paths show that a setting is taken
    // without checking that it exists.
    values.toolchain = "/missing/tc";
    values.probe_rs = "/missing/probe-rs";
    EXPECT_EQ(tools::resolve_toolchain(values, dirs), "/missing/tc");
    EXPECT_EQ(tools::resolve_probe_rs(values, dirs), "/missing/probe-rs");
}

TEST(AppendEnv, AddsTheConfiguredPairsAfterTheListInNameOrder) {
    tools::EnvList list{{"A", "inherited"}, {"PATH", "/bin"}};
    tools::append_env(list, {{"B", "b"}, {"A", "configured"}});
    // Pairs are appended, not merged, so A appears twice with the inherited value first. The new
    // pairs are in name order although B was given before A.
    EXPECT_EQ(list, (tools::EnvList{{"A", "inherited"}, {"PATH", "/bin"}, {"A", "configured"}, {"B", "b"}}));
}

} // namespace
