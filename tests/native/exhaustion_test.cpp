// Running out of descriptors or threads in the middle of a command: the command answers an error
// (or works, once enough is left) and the program goes on. Each attempt runs in a child process
// of the test with its limit lowered first, one more descriptor or thread allowed each time, so
// every point of a command that takes one meets the exhaustion once.

#include "lib/managed_states.h"
#include "lsp/lsp.h"
#include "platform/pty.h"
#include "project/current.h"
#include "serial/serial.h"
#include "task/task.h"

#include "support/command_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvo_studio_lib;
using korvo_studio_lib::testing::RecordingSink;
using namespace std::chrono_literals;

namespace {

enum class Limit { Descriptors, Threads };

struct Attempt {
    int signal = 0; // the child died of it; 0 when the command answered
    bool value = false;
    std::string text; // the error's text
};

// Threads and processes count against a limit only for a user other than root, so the child
// gives up root for one that runs nothing else (chosen by the test process, before any child).
uid_t unused_uid() {
    static const auto uid = static_cast<uid_t>(40000 + ::getpid() % 20000);
    return uid;
}

// Runs the command in a child of this (single-threaded) test process with `allowance` more
// descriptors, or threads and processes, than it holds when the command starts.
Attempt attempt(Limit limit, rlim_t allowance, const std::function<std::expected<Json, std::string>()>& command,
                const std::function<void()>& afterwards) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        std::abort();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        rlimit bound{};
        if (limit == Limit::Descriptors) {
            int lowest = ::dup(0);
            ::close(lowest);
            bound.rlim_cur = bound.rlim_max = static_cast<rlim_t>(lowest) + allowance;
            ::setrlimit(RLIMIT_NOFILE, &bound);
        } else {
            bound.rlim_cur = bound.rlim_max = 1 + allowance; // the process itself counts
            ::setrlimit(RLIMIT_NPROC, &bound);
            if (::setresgid(unused_uid(), unused_uid(), unused_uid()) != 0 ||
                ::setresuid(unused_uid(), unused_uid(), unused_uid()) != 0)
                ::_exit(3);
        }
        auto answer = command();
        std::string text = answer ? "" : answer.error();
        (void)!::write(report[1], text.data(), text.size());
        afterwards();
        ::_exit(answer ? 0 : 1);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        ADD_FAILURE() << "could not give up root";
    return {WIFSIGNALED(status) ? WTERMSIG(status) : 0, WIFEXITED(status) && WEXITSTATUS(status) == 0, text};
}

class Exhaustion : public korvo_studio_lib::testing::CommandFixture {
  protected:
    std::filesystem::path project_dir = folder / "project";
    std::string board_path;
    platform::UniqueFd board;

    Exhaustion() {
        std::signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directories(project_dir);
        std::filesystem::create_directories(config);
        auto program = folder / "korvo";
        // The build and the server stay while the command starts them: they count as processes.
        std::ofstream(program) << "#!/bin/sh\nexec sleep 5\n";
        std::ofstream(config / "settings.json") << Json{{"korvo", {{"program", program.string()}}}}.dump();
        // The child that gave up root reads these and runs in the project.
        for (const auto& path : {folder.path(), project_dir, config, program})
            std::filesystem::permissions(path, std::filesystem::perms::all & ~std::filesystem::perms::group_write &
                                                   ~std::filesystem::perms::others_write);
        app.states().get<project::Current>("current").project =
            project::Project{project_dir, "demo.kpj", "demo", "", "main.py", "build"};

        // A pseudo-terminal stands in for the serial port, open to that user too.
        auto pair = platform::open_pty(24, 80);
        if (!pair)
            std::abort();
        char name[128];
        if (::ptsname_r(pair->master.fd(), name, sizeof name) != 0 ||
            (::geteuid() == 0 && ::chown(name, unused_uid(), unused_uid()) != 0))
            std::abort();
        board_path = name;
        board.reset(::dup(pair->master.fd()));
    }

    struct Command {
        const char* name;
        std::function<std::expected<Json, std::string>()> run;
    };
    std::vector<Command> commands() {
        auto& current = app.states().get<project::Current>("current");
        return {
            {"start_task",
             [&] {
                 return task::start_task(app, current, app.states().get<task::Tasks>("tasks"), "build", 80, 24,
                                         std::make_shared<RecordingSink>());
             }},
            {"lsp_start",
             [&] {
                 return lsp::lsp_start(app, current, app.states().get<lsp::Lsp>("lsp"),
                                       std::make_shared<RecordingSink>());
             }},
            {"serial_open",
             [&] {
                 return serial::serial_open(app.states().get<serial::Serial>("serial"), board_path, 9600,
                                            std::make_shared<RecordingSink>());
             }},
        };
    }
    // What a command that worked started is ended before the child goes.
    void end_all() { end_activities(app.states(), 0ms); }
};

TEST_F(Exhaustion, RunningOutOfDescriptorsIsAnErrorOfTheCommand) {
    for (const auto& command : commands()) {
        Attempt last;
        for (rlim_t allowance = 0; allowance <= 24 && !last.value; ++allowance) {
            last = attempt(Limit::Descriptors, allowance, command.run, [&] { end_all(); });
            ASSERT_EQ(last.signal, 0) << command.name << " died with " << allowance << " descriptors left";
            if (allowance == 0) {
                EXPECT_FALSE(last.value) << command.name;
            }
        }
        EXPECT_TRUE(last.value) << command.name << ": " << last.text;
    }
}

TEST_F(Exhaustion, RunningOutOfThreadsIsAnErrorOfTheCommand) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the attempts need root to run as a user of their own";
    bool met = false; // a start that failed for want of a thread or process, with the system's text
    for (const auto& command : commands()) {
        Attempt last;
        for (rlim_t allowance = 0; allowance <= 8 && !last.value; ++allowance) {
            last = attempt(Limit::Threads, allowance, command.run, [&] { end_all(); });
            ASSERT_EQ(last.signal, 0) << command.name << " died with " << allowance << " threads left";
            met = met || last.text.ends_with("Resource temporarily unavailable (os error 11)");
        }
        EXPECT_TRUE(last.value) << command.name << ": " << last.text;
    }
    EXPECT_TRUE(met);

    // chip_catalog answers on a thread of its own; without one it answers at once.
    Attempt catalog = attempt(
        Limit::Threads, 0,
        [&]() -> std::expected<Json, std::string> {
            auto reply = korvo_studio_lib::testing::invoke(app, "chip_catalog", "{}");
            if (!reply)
                return std::unexpected("unhandled");
            return *reply;
        },
        [] {});
    EXPECT_EQ(catalog.signal, 0);
    EXPECT_EQ(catalog.text, "Can't run " + (folder / "korvo").string() +
                                " to get the chips: Resource temporarily unavailable (os error 11)");
}

} // namespace
