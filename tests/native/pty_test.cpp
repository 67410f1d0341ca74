/*
 * Runs real programs on pseudo-terminals and checks what they print, how they end and how start
 * failures are worded. A test opens a master and slave pair, spawns a child on the slave, drops
 * its own slave handle, reads the master until the terminal closes and then waits for the child.
 * That order matters: a slave handle kept in the parent would hold the terminal open, and the read
 * would never end. run_on_pty does all this for the simple cases, while tests that must act on a
 * running child go through the steps themselves.
 */
#include "platform/pty.h"

#include "support/fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvo_studio_lib::platform;
using korvo_studio_lib::testing::TempDir;
using ::testing::HasSubstr;

namespace {

// Everything the master gives until the child side has closed the terminal.
std::string read_until_closed(int fd) {
    std::string output;
    char buffer[8192];
    while (true) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read without anything being wrong with the terminal, so it is
        // tried again.
        if (count < 0 && errno == EINTR)
            continue;
        // On Linux, reading the master after the last slave handle has closed fails with EIO
        // instead of returning zero, so an error counts as the normal end here.
        if (count <= 0)
            return output;
        output.append(buffer, static_cast<std::size_t>(count));
    }
}

struct Run {
    std::string output;
    ExitStatus status;
};

// The checks are EXPECT because an ASSERT can only return from a function whose result is void.
Run run_on_pty(PtyCommand command, std::uint16_t rows = 24, std::uint16_t cols = 80) {
    auto pair = open_pty(rows, cols);
    EXPECT_TRUE(pair) << pair.error();
    auto child = spawn_on_pty(command, pair->slave);
    EXPECT_TRUE(child) << child.error();
    // The child holds its own copies of the slave. Without this reset the read below would go on
    // waiting after the child had ended.
    pair->slave.reset();
    Run run;
    run.output = read_until_closed(pair->master.fd());
    // The output is drained before the wait, because a child that fills the terminal's buffer
    // blocks in its write and would never exit.
    auto status = child->wait();
    EXPECT_TRUE(status) << status.error();
    run.status = *status;
    return run;
}

PtyCommand shell(std::string script) {
    PtyCommand command;
    command.program = "sh";
    // The arguments leave out the program's own name. The script is a single argument, so the
    // shell alone interprets its quotes and spaces.
    command.args = {"-c", std::move(script)};
    return command;
}

} // namespace

TEST(Pty, ChildLeadsANewSessionOnTheTerminal) {
    // Signals ignored here must not reach the child: a build tool that inherits an ignored SIGPIPE
    // misbehaves in pipelines.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    // Fields 1, 5 and 6 of /proc/PID/stat are the process id, its group and its session. When all
    // three are equal, the shell leads both its group and its session. Descriptors 0, 1 and 2 are
    // then each tested for being a terminal.
    auto run = run_on_pty(shell("set -- $(cut -d' ' -f1,5,6 /proc/$$/stat); "
                                "[ \"$1\" = \"$2\" ] && [ \"$1\" = \"$3\" ] && echo leader; "
                                "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo terminal; "
                                "grep SigIgn /proc/self/status; stty size"),
                          31, 97);
    // The old handler is restored before the checks, so later tests in this process do not run
    // with SIGPIPE ignored.
    std::signal(SIGPIPE, previous);
    EXPECT_THAT(run.output, HasSubstr("leader"));
    EXPECT_THAT(run.output, HasSubstr("terminal"));
    // The mask has one bit per signal, so all zeros means none is ignored. grep inherits its mask
    // from the shell, and so shows what the shell was started with.
    EXPECT_THAT(run.output, HasSubstr("SigIgn:\t0000000000000000"));
    // stty prints rows before columns. 31 and 97 differ from the 24 and 80 used elsewhere, so a
    // fixed default could not pass.
    EXPECT_THAT(run.output, HasSubstr("31 97"));
    EXPECT_EQ(run.status.code, 0);
}

TEST(Pty, ResizeReachesTheRunningChild) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair);
    // The read holds the shell back until the test sends a newline, so stty cannot run before the
    // resize has been made.
    auto child = spawn_on_pty(shell("read line; stty size"), pair->slave);
    ASSERT_TRUE(child) << child.error();
    pair->slave.reset();
    ASSERT_TRUE(pair->master.resize(40, 132));
    ASSERT_EQ(::write(pair->master.fd(), "\n", 1), 1);
    EXPECT_THAT(read_until_closed(pair->master.fd()), HasSubstr("40 132"));
    EXPECT_EQ(child->wait()->code, 0);
}

TEST(Pty, ResizeFailureIsTheSystemText) {
    // A master whose descriptor is not a terminal at all.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    // The master takes over the pipe's read end and closes it, so only the write end is closed by
    // hand.
    PtyMaster master{UniqueFd(fds[0])};
    auto resized = master.resize(10, 10);
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error(), "Inappropriate ioctl for device (os error 25)");
}

TEST(Pty, EnvironmentAndWorkingDirectory) {
    TempDir dir;
    ::setenv("KORVO_PTY_INHERITED", "old", 1);
    ::setenv("KORVO_PTY_KEPT", "kept", 1);
    auto command = shell("echo \"A=$KORVO_A I=$KORVO_PTY_INHERITED K=$KORVO_PTY_KEPT\"; pwd");
    command.working_dir = dir.path();
    // KORVO_A is set twice and the later value must win. KORVO_PTY_INHERITED must replace the
    // parent's value, and KORVO_PTY_KEPT, which is not set here, must pass through unchanged.
    command.set_env("KORVO_A", "first");
    command.set_env("KORVO_PTY_INHERITED", "new");
    command.set_env("KORVO_A", "second");
    auto run = run_on_pty(command);
    ::unsetenv("KORVO_PTY_INHERITED");
    ::unsetenv("KORVO_PTY_KEPT");
    EXPECT_THAT(run.output, HasSubstr("A=second I=new K=kept"));
    // The expected folder is made canonical so that a temporary folder reached through a symlink
    // still matches what pwd prints.
    EXPECT_THAT(run.output, HasSubstr(std::filesystem::canonical(dir.path()).string()));
}

TEST(Pty, ProgramIsLookedUpOnTheChildsPath) {
    TempDir dir;
    auto script = dir / "only-here";
    // The temporary stream closes the file at the end of this statement. Running a file that is
    // still open for writing would fail with "Text file busy".
    std::ofstream(script) << "#!/bin/sh\necho found me\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    PtyCommand command;
    command.program = "only-here";
    // The script's folder is only on the command's PATH, not on the parent's, so finding it proves
    // which one is searched. The nonexistent first entry must be passed over.
    command.set_env("PATH", "/nonexistent:" + dir.path().string());
    EXPECT_THAT(run_on_pty(command).output, HasSubstr("found me"));
}

TEST(Pty, OtherDescriptorsAreClosedInTheChild) {
    // Not close-on-exec, as a careless library elsewhere in the process might leave one.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // The shell looks for the leaked number among its own descriptors in /proc, so the number must
    // be the same one the parent holds.
    auto run =
        run_on_pty(shell("[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo open || echo closed"));
    ::close(leaked);
    EXPECT_THAT(run.output, HasSubstr("closed"));
}

TEST(Pty, StartFailuresAreReportedAtOnce) {
    TempDir dir;
    auto plain = dir / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    std::filesystem::permissions(plain,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        const char* name;
        std::string program;
        std::optional<std::filesystem::path> working_dir;
        std::string error;
    } cases[] = {
        {"missing program", "korvo-no-such-program", std::nullopt, "No such file or directory (os error 2)"},
        {"missing path", (dir / "missing").string(), std::nullopt, "No such file or directory (os error 2)"},
        {"missing working dir", "sh", dir / "gone", "No such file or directory (os error 2)"},
        {"empty program", "", std::nullopt, "No such file or directory (os error 2)"},
        // Even root needs an execute bit to run a file.
        {"not executable", plain.string(), std::nullopt, "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        auto pair = open_pty(24, 80);
        ASSERT_TRUE(pair);
        PtyCommand command;
        command.program = c.program;
        command.working_dir = c.working_dir;
        // An inherited PATH may hold folders this user cannot search, which would say EACCES.
        command.set_env("PATH", "/usr/bin:/bin");
        // Failures to enter the folder or to run the program happen while the child is starting,
        // yet they must come back from this call with the system's text, not later as an exit
        // code.
        auto child = spawn_on_pty(command, pair->slave);
        ASSERT_FALSE(child) << c.name;
        EXPECT_EQ(child.error(), c.error) << c.name;
    }
}

TEST(Pty, ExitCodesSignalsAndTheKiller) {
    EXPECT_EQ(run_on_pty(shell("exit 3")).status.code, 3);

    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair);
    auto child = spawn_on_pty(shell("echo ready; while :; do sleep 1; done"), pair->slave);
    ASSERT_TRUE(child);
    pair->slave.reset();
    char buffer[64];
    // Waiting for the first output makes sure that the script is really running when the signal is
    // sent.
    ASSERT_GT(::read(pair->master.fd(), buffer, sizeof buffer), 0);
    auto killer = child->killer();
    ASSERT_TRUE(killer.kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    // A death by signal is not an exit, so exited() is false and the signal number says what ended
    // the child.
    EXPECT_FALSE(status->exited());
    EXPECT_EQ(status->signal, SIGHUP);
    // Once reaped, the id may belong to someone else: the killer refuses.
    auto again = killer.kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No such process (os error 3)");
}

TEST(Pty, SecondReaderSharesTheMaster) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair);
    auto reader = pair->master.try_clone_reader();
    ASSERT_TRUE(reader);
    auto child = spawn_on_pty(shell("printf hello"), pair->slave);
    ASSERT_TRUE(child);
    // The original master stays open throughout, so the reader's end of data comes from the slave
    // side closing and not from the master.
    pair->slave.reset();
    // The text has no newline, which the terminal would turn into a carriage return and a newline,
    // so it can be compared exactly.
    EXPECT_EQ(read_until_closed(reader->get()), "hello");
    EXPECT_EQ(child->wait()->code, 0);
}

TEST(Pty, OutputWrittenJustBeforeExitIsNeverLost) {
    TempDir dir;
    // 20 KiB is more than two full 8192-byte reads, so the tail is still waiting when the first
    // read returns. Without newlines the terminal adds no bytes, and the sizes can be compared
    // directly.
    std::string payload(20 * 1024, 'x');
    std::ofstream(dir / "payload") << payload;
    // Losing output would depend on timing, so a single good round would prove little.
    for (int round = 0; round < 100; ++round) {
        auto pair = open_pty(24, 80);
        ASSERT_TRUE(pair);
        auto reader = pair->master.try_clone_reader();
        ASSERT_TRUE(reader);
        auto child = spawn_on_pty(shell("cat '" + (dir / "payload").string() + "'"), pair->slave);
        ASSERT_TRUE(child);
        pair->slave.reset();
        // The wait runs beside the reader, as in the task runner, and usually wins the race.
        auto waited = std::async(std::launch::async, [&] { return child->wait(); });
        std::string output = read_until_closed(reader->get());
        // get() joins the waiting thread, which uses child by reference, before child goes out of
        // scope.
        EXPECT_EQ(waited.get()->code, 0);
        ASSERT_EQ(output.size(), payload.size()) << "round " << round;
    }
}
