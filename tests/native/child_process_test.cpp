/*
 * Starts real shell commands through ChildProcess and checks what reaches them, what comes back
 * through their pipes and how they end. A test builds its command with shell(), starts it and
 * takes over the pipe ends it needs. Where output matters it is read to its end before the wait,
 * since a child blocked on a full pipe would never exit. Some checks need Linux, as they look into
 * /proc or compare its error texts.
 */
#include "platform/child_process.h"

#include "platform/io.h"

#include "support/fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>

using namespace korvo_studio_lib::platform;
using korvo_studio_lib::testing::TempDir;
using namespace std::chrono_literals;

namespace {

ChildCommand shell(std::string script, Stdin stdin_mode = Stdin::Pipe) {
    ChildCommand command;
    command.program = "sh";
    command.args = {"-c", std::move(script)};
    command.stdin_mode = stdin_mode;
    return command;
}

} // namespace

TEST(ChildProcess, PipesArgumentsDirectoryAndEnvironment) {
    TempDir dir;
    auto command = shell("read line; echo \"got $line in $(pwd) with $KORVO_ADDED\"; echo oops >&2; exit 4");
    command.working_dir = dir.path();
    // The same name twice: the script must see the later value, "two".
    command.env = {{"KORVO_ADDED", "one"}, {"KORVO_ADDED", "two"}};
    auto child = ChildProcess::start(command);
    ASSERT_TRUE(child) << child.error();
    auto in = child->take_stdin();
    ASSERT_TRUE(write_all(in.get(), "hello\n"));
    // Closes the writing end; a child that read to the end of its input would otherwise wait for
    // more.
    in.reset();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    auto output = read_both_to_end(out.get(), err.get());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out, "got hello in " + std::filesystem::canonical(dir.path()).string() + " with two\n");
    EXPECT_EQ(output->err, "oops\n");
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 4);
}

// The engine settings the program makes for itself stay out of the tools it starts; what the user
// had set before stays everywhere, and a value the program removed for itself reaches them still.
TEST(ChildProcess, ChildrenGetTheEnvironmentFromBeforeTheProgramsOwnSettings) {
    ::setenv("KORVO_OWN_USER", "mine", 1);
    ::setenv("KORVO_OWN_REMOVED", "theirs", 1);
    // The variables set above stand for the user's environment, so they must exist before these
    // calls: the default then leaves "mine" alone and only fills in the name that was unset.
    set_own_env_default("KORVO_OWN_USER", "program");
    set_own_env_default("KORVO_OWN_ADDED", "program");
    unset_own_env("KORVO_OWN_REMOVED");
    EXPECT_STREQ(std::getenv("KORVO_OWN_USER"), "mine");
    EXPECT_STREQ(std::getenv("KORVO_OWN_ADDED"), "program");
    EXPECT_EQ(std::getenv("KORVO_OWN_REMOVED"), nullptr);

    // ${NAME-none} gives "none" only for an unset name, not for an empty one. The count of 2
    // covers the overridden and the restored variable, so the program's own addition did not get
    // through and the override did not leave a second entry.
    auto command = shell("echo \"${KORVO_OWN_USER-none} ${KORVO_OWN_ADDED-none} ${KORVO_OWN_REMOVED-none}\"; "
                         "env | grep -c '^KORVO_OWN_'",
                         Stdin::Null);
    // A tool's own override still wins.
    command.env = {{"KORVO_OWN_USER", "override"}};
    auto child = ChildProcess::start(command);
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    EXPECT_EQ(read_to_end(out.get()).value(), "override none theirs\n2\n");
    EXPECT_EQ(child->wait()->code, 0);
}

TEST(ChildProcess, NullStdinReadsNothingAtOnce) {
    auto child = ChildProcess::start(shell("cat; echo done", Stdin::Null));
    ASSERT_TRUE(child);
    // Without a pipe there is no writing end to take.
    EXPECT_FALSE(child->take_stdin());
    auto out = child->take_stdout();
    EXPECT_EQ(read_to_end(out.get()).value(), "done\n");
    EXPECT_EQ(child->wait()->code, 0);
}

TEST(ChildProcess, BothPipesFullDoNotStall) {
    // More than a pipe holds on each stream, the error stream first.
    auto child =
        ChildProcess::start(shell("head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero", Stdin::Null));
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // The child fills the error pipe before it writes any standard output. Reading one stream to
    // its end and then the other would deadlock here, so both must be drained together.
    auto output = read_both_to_end(out.get(), err.get());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out.size(), 300000u);
    EXPECT_EQ(output->err.size(), 300000u);
    EXPECT_EQ(child->wait()->code, 0);
}

TEST(ChildProcess, KillWaitAndBoundedWait) {
    // exec puts sleep in the shell's place, so the signal hits sleep itself and no grandchild is
    // left running.
    auto child = ChildProcess::start(shell("exec sleep 30"));
    ASSERT_TRUE(child);
    // Running out of time is not an error: the outer result succeeds and the inner one is empty
    // while the child still runs.
    auto early = child->wait_for(20ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->has_value());
    ASSERT_TRUE(child->kill());
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status && status->has_value());
    EXPECT_FALSE((*status)->exited());
    EXPECT_EQ((*status)->signal, SIGKILL);
    // The status has been collected by now, so there is no process left to signal and kill must
    // say so.
    EXPECT_EQ(child->kill().error(), "No such process (os error 3)");
}

TEST(ChildProcess, StartFailureAndOnlyStandardDescriptorsInherited) {
    // A program that cannot be executed fails in start itself, not later as an exit code of the
    // child.
    auto missing = ChildProcess::start(ChildCommand{"/nonexistent/korvo", {}, {}, {}, Stdin::Pipe});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // Opened without O_CLOEXEC, so a plain fork and exec would hand it to the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    auto child = ChildProcess::start(shell("ls /proc/self/fd", Stdin::Null));
    ::close(leaked);
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    // ls itself holds one more descriptor for the folder it lists.
    auto listed = read_to_end(out.get()).value();
    EXPECT_THAT(listed, ::testing::StartsWith("0\n1\n2\n3\n"));
    // The prefix alone would also match a longer list; four lines rule out any further descriptor.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 4);
    EXPECT_EQ(child->wait()->code, 0);
}

TEST(ChildProcess, DroppingARunningChildEndsAndReapsIt) {
    pid_t pid;
    {
        auto child = ChildProcess::start(shell("exec sleep 30"));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Signal 0 only asks whether the process exists. A zombie still does, so ESRCH shows that the
    // child was reaped as well as ended.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}
