// What the shell decides without a window: which requests it refuses, how it restarts.

#include "lib/directories.h"
#include "lib/restart.h"
#include "shell/request_check.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <thread>

namespace {

using korvo_studio_shell::request_allowed;
using korvo_studio_lib::restart_plan;

// Sixty-four characters long. The tests build their wrong keys from it, so a refusal comes from
// the one change made and not from an unrelated value.
constexpr std::string_view key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view origin = "korvo-studio://localhost";

// Rows with a foreign Origin carry the right key, so their refusal can come only from the Origin.
// A request without an Origin passes, while one without a key does not.
TEST(RequestCheck, RefusesAWrongOrMissingKeyAndAForeignOrigin)
{
    struct Case {
        const char* name;
        // nullopt stands for a value the request did not carry. That is a different row from an
        // empty string, and both must be refused for the key.
        std::optional<std::string_view> given_key;
        std::optional<std::string_view> given_origin;
        bool allowed;
    };
    // key.substr(1) leaves 63 characters, and the changed key ends in e instead of f. The last row
    // begins with the whole expected Origin, so a prefix comparison would accept it.
    const Case cases[] = {
        {"the key and no Origin (same-origin request)", key, std::nullopt, true},
        {"the key and the app's own Origin", key, origin, true},
        {"no key", std::nullopt, std::nullopt, false},
        {"an empty key", "", std::nullopt, false},
        {"a key one character short", key.substr(1), std::nullopt, false},
        {"a key with its last character changed", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdee",
         std::nullopt, false},
        {"the key with a foreign Origin", key, "korvo-studio://elsewhere", false},
        {"the key with the opaque Origin of a sandboxed frame", key, "null", false},
        {"the key with a web Origin", key, "http://localhost", false},
        {"the key with an Origin that only starts like the app's", key, "korvo-studio://localhost.evil", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_allowed(c.given_key, c.given_origin, key, origin), c.allowed) << c.name;
}

// A comparison that looks at only some of the bytes would let a guess through that matches those.
TEST(RequestCheck, RefusesAKeyOfTheRightLengthThatDiffersInAnyOneBit)
{
    // 64 positions times 8 bits give 512 guesses, all of the full length, so a length check alone
    // refuses none of them.
    for (std::size_t position = 0; position < key.size(); ++position)
        for (int bit = 0; bit < 8; ++bit) {
            std::string guess(key);
            // Exclusive-or with a single bit changes the byte whatever it holds, so no guess
            // equals the key: bit 0 turns '0' (0x30) into '1' (0x31).
            guess[position] = static_cast<char>(guess[position] ^ (1 << bit));
            EXPECT_FALSE(request_allowed(guess, std::nullopt, key, origin)) << "byte " << position << ", bit " << bit;
        }
    // Without this a check that refused everything would pass the loop. The key is a fresh copy,
    // so it must be compared by content and not by address.
    EXPECT_TRUE(request_allowed(std::string(key), std::nullopt, key, origin));
}

TEST(Restart, RunsTheSameExecutableWithTheOriginalArgumentsAndEnvironment)
{
    // The first argument stays "korvo-studio" although the program is a full path: the list is
    // passed on as given, not rebuilt from the path.
    auto plan = restart_plan("/opt/korvo/korvo-studio", {"korvo-studio", "--anything", "kept as given"},
                             {"HOME=/home/user", "LANG=C"});
    EXPECT_EQ(plan.program, "/opt/korvo/korvo-studio");
    EXPECT_EQ(plan.arguments, (std::vector<std::string>{"korvo-studio", "--anything", "kept as given"}));
    EXPECT_EQ(plan.environment, (std::vector<std::string>{"HOME=/home/user", "LANG=C"}));
}

TEST(Restart, AnAppImageRestartsTheFileItNames)
{
    // An AppImage runs from a temporary mount that goes away with the process, so the path in
    // APPIMAGE must win over the executable path given here.
    auto plan = restart_plan("/tmp/.mount_x/usr/bin/korvo-studio", {"korvo-studio"},
                             {"APPIMAGE=/home/user/Korvo.AppImage", "HOME=/home/user"});
    EXPECT_EQ(plan.program, "/home/user/Korvo.AppImage");
    EXPECT_EQ(plan.arguments, (std::vector<std::string>{"korvo-studio"}));
}

TEST(Restart, StartsTheNewProcessWithOnlyTheStandardDescriptors)
{
    korvo_studio_lib::testing::TempDir dir;
    auto report = dir / "report";
    // A descriptor this process holds open, which the new process must not inherit.
    int inherited = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 belong to the new process by right, so a lower number would make the last
    // search meaningless.
    ASSERT_GE(inherited, 3);
    // The shell lists its own descriptors first and appends the argument and variable second, so
    // "argument yes" in the report means the list is complete.
    std::string script = "ls /proc/$$/fd > '" + report.string() + "'; echo \"$1 $KORVO_CHECK\" >> '" +
                         report.string() + "'";
    // With sh -c the word after the script becomes $0 and the next one $1, so the script echoes
    // "argument yes".
    korvo_studio_lib::RestartPlan plan{"/bin/sh", {"sh", "-c", script, "sh", "argument"}, {"KORVO_CHECK=yes"}};
    ASSERT_TRUE(korvo_studio_lib::spawn_detached(plan));
    ::close(inherited);

    std::string text;
    // The test has no handle to wait on for the detached process, so it rereads the whole report
    // up to 200 times, 20 ms apart, about four seconds.
    for (int attempt = 0; attempt < 200 && text.find("argument yes") == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(report);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(text.find("argument yes"), std::string::npos) << text;
    // ls itself opens one descriptor for the folder; the inherited one must not be there.
    EXPECT_EQ(text.find("\n" + std::to_string(inherited) + "\n"), std::string::npos) << text;

    // A program that can't be executed must show in the return value.
    EXPECT_FALSE(korvo_studio_lib::spawn_detached({"/nonexistent/program", {"program"}, {}}));
}

} // namespace

namespace {

using korvo_studio_lib::testing::TempDir;

// Sets an environment variable for one scope.
class ScopedVariable {
public:
    // A null value removes the variable for the scope. The name is kept as a pointer, so it must
    // outlive the object; the tests pass literals.
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        // Copied before the change below, because setenv and unsetenv may invalidate the text
        // getenv points to.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was not set before, which the destructor keeps apart from one set to
    // an empty string.
    std::optional<std::string> old_;
};

TEST(Directories, TheConfigurationFolderFollowsTheDesktopConventions)
{
    ScopedVariable home("HOME", "/home/someone");
    {
        ScopedVariable config("XDG_CONFIG_HOME", "/etc/xdg-user");
        EXPECT_EQ(korvo_studio_lib::resolve_config_dir().value(), "/etc/xdg-user/dev.korvo.studio");
    }
    // A relative or empty value counts as unset, so the folder falls back to .config under HOME.
    for (const char* ignored : {"relative/config", ""}) {
        ScopedVariable config("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(korvo_studio_lib::resolve_config_dir().value(), "/home/someone/.config/dev.korvo.studio") << ignored;
    }
    ScopedVariable config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(korvo_studio_lib::resolve_config_dir().value(), "/home/someone/.config/dev.korvo.studio");
}

TEST(Directories, TheResourceFolderIsBesideTheExecutableOrInTheInstalledLayout)
{
    TempDir root;
    std::filesystem::create_directories(root / "build" / "resources");
    std::filesystem::create_directories(root / "prefix" / "bin");
    std::filesystem::create_directories(root / "prefix" / "share" / "korvo-studio");
    std::filesystem::create_directories(root / "bare");
    // No executable file is created: the answer depends on the path given and the folders around
    // it.
    EXPECT_EQ(korvo_studio_lib::resolve_resource_dir(root / "build" / "korvo-studio").value(),
              root / "build" / "resources");
    // Paths compare element by element, so a result still holding "bin/.." would not match.
    EXPECT_EQ(korvo_studio_lib::resolve_resource_dir(root / "prefix" / "bin" / "korvo-studio").value(),
              root / "prefix" / "share" / "korvo-studio");
    EXPECT_FALSE(korvo_studio_lib::resolve_resource_dir(root / "bare" / "korvo-studio"));
}

} // namespace
