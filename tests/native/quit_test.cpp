// What the program's quit (and its restart) does to the activities' children: the running build
// (its whole process group) and the language server end, also when they ignore TERM, HUP and the
// end of their input.

#include "lib/managed_states.h"
#include "lsp/lsp.h"
#include "project/current.h"
#include "task/task.h"

#include "support/command_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace korvo_studio_lib;
using korvo_studio_lib::testing::RecordingSink;
using namespace std::chrono_literals;

namespace {

// Running: present and not ended (a process that has ended but is not reaped yet is gone).
bool running(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat))
        return false;
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

template <typename Check> bool wait_until(Check check, std::chrono::milliseconds timeout = 10s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
        if (check())
            return true;
    return check();
}

std::optional<pid_t> read_pid(const std::filesystem::path& path) {
    std::ifstream file(path);
    pid_t pid = 0;
    if (file >> pid && pid > 0)
        return pid;
    return std::nullopt;
}

class Quit : public korvo_studio_lib::testing::CommandFixture {
  protected:
    std::filesystem::path project_dir = folder / "project";

    Quit() {
        std::signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directories(project_dir);
        std::filesystem::create_directories(config);
        app.states().get<project::Current>("current").project =
            project::Project{project_dir, "demo.kpj", "demo", "", "main.py", "build"};
    }
    ~Quit() override {
        // Whatever a failed case left running.
        for (const char* name : {"build.pid", "build-child.pid", "lsp.pid"})
            if (auto pid = read_pid(project_dir / name))
                ::kill(*pid, SIGKILL);
    }

    // korvo stands in for both the build and the server; each writes its pid where the test finds it.
    void korvo(const std::string& body) {
        auto program = folder / "korvo";
        std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::ofstream(config / "settings.json") << Json{{"korvo", {{"program", program.string()}}}}.dump();
    }
};

TEST_F(Quit, TheBuildAndTheServerEndWithTheWindow) {
    enum class End { Quit, Restart };
    struct Case {
        const char* name;
        std::string korvo;
        std::vector<const char*> pid_files;
        End end = End::Quit;
    } cases[] = {
        {"both ignore TERM, HUP and the end of their input",
         "trap '' TERM HUP\n"
         "case \"$1\" in\n"
         "build) sh -c 'echo $$ > build-child.pid; while :; do sleep 1; done' & echo $$ > build.pid ;;\n"
         "lsp) echo $$ > lsp.pid ;;\n"
         "esac\n"
         "while :; do sleep 1; done",
         {"build.pid", "build-child.pid", "lsp.pid"}},
        {"plain ones",
         "case \"$1\" in\n"
         "build) echo $$ > build.pid; exec sleep 600 ;;\n"
         "lsp) echo $$ > lsp.pid; exec sleep 600 ;;\n"
         "esac",
         {"build.pid", "lsp.pid"}},
        // The new process starts its own; these would be left behind.
        {"restart_app, both ignoring TERM",
         "trap '' TERM HUP\n"
         "case \"$1\" in\n"
         "build) echo $$ > build.pid ;;\n"
         "lsp) echo $$ > lsp.pid ;;\n"
         "esac\n"
         "while :; do sleep 1; done",
         {"build.pid", "lsp.pid"}, End::Restart},
    };
    for (const auto& c : cases) {
        for (const char* name : c.pid_files)
            std::filesystem::remove(project_dir / name);
        korvo(c.korvo);
        auto& tasks = app.states().get<task::Tasks>("tasks");
        auto& lsp = app.states().get<lsp::Lsp>("lsp");
        auto& current = app.states().get<project::Current>("current");
        ASSERT_TRUE(task::start_task(app, current, tasks, "build", 80, 24, std::make_shared<RecordingSink>()))
            << c.name;
        ASSERT_TRUE(lsp::lsp_start(app, current, lsp, std::make_shared<RecordingSink>())) << c.name;
        std::vector<pid_t> pids;
        for (const char* name : c.pid_files) {
            ASSERT_TRUE(wait_until([&] { return read_pid(project_dir / name).has_value(); })) << c.name << name;
            pids.push_back(*read_pid(project_dir / name));
        }

        if (c.end == End::Quit)
            end_activities(app.states());
        else
            EXPECT_THROW(korvo_studio_lib::testing::invoke(app, "restart_app", "{}"),
                         korvo_studio_lib::testing::FakeApplication::RestartRequested);

        for (std::size_t i = 0; i < pids.size(); ++i)
            EXPECT_TRUE(wait_until([&] { return !running(pids[i]); })) << c.name << ": " << c.pid_files[i];
        // The task's reader sees its terminal close and clears the slot for the next case.
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(tasks.slot->mutex);
            return !tasks.slot->task.has_value();
        })) << c.name;
    }
}

} // namespace
