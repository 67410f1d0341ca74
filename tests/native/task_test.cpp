/*
 * Runs the task runner against small shell scripts that stand in for the real tools and checks the
 * messages it sends. A test writes a script and the settings into a temporary home, starts a task
 * with a recording channel and waits for the exit message, which follows the echoed command line
 * and the child's output. Messages arrive from the runner's reader thread, so tests wait on the
 * channel before they look at the result. The shared slot in Tasks holds the running task and must
 * be empty again before another start is accepted. Slow, held and paced channels show how the
 * runner behaves when the receiver lags, and plain table tests cover the text helpers.
 */
#include "task/task.h"

#include "support/fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>

using namespace korvo_studio_lib;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::PacedSink;
using korvo_studio_lib::testing::RecordingSink;
using korvo_studio_lib::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// The echoed command line is framed by the terminal codes for faint text and for reset. The line
// ends in CR LF because it goes to a terminal view as it is.
const std::string dim_start = "\x1b[2m$ ";
const std::string dim_end = "\x1b[0m\r\n";

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement. A script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// The child's output: every output event after the echoed command line.
std::string child_output(const std::vector<Json>& messages) {
    std::string output;
    // Starting at 1 leaves out the echo, so a list with one message, or none, gives an empty
    // string.
    for (std::size_t i = 1; i < messages.size(); ++i)
        if (messages[i]["kind"] == "output")
            output += messages[i]["data"].get<std::string>();
    return output;
}

// For /proc/self/fd the count includes the descriptor the iterator itself holds open. Two counts
// taken this way carry the same extra one, so they can be compared.
std::size_t count_entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

// home is declared first because project_dir is built from it, and is destroyed last, so its
// folder goes away after the other members are gone.
class TaskTest : public ::testing::Test {
  protected:
    TempDir home;
    FakeApplication app;
    project::Current current;
    task::Tasks tasks;
    // The space in the name is deliberate input: paths below this folder have to be quoted in the
    // echoed command line.
    std::filesystem::path project_dir = home / "project dir";

    TaskTest() {
        app.config = home / "config";
        app.resource = home / "resources";
        app.executable = home / "bin" / "korvo-studio";
        std::filesystem::create_directories(project_dir);
        // The project is put in place directly, with no demo.kpj on disk, so the tests need no
        // project loading.
        current.project =
            project::Project{project_dir, "demo.kpj", "demo", "STM32F103C8T6", "main.py", "build"};
    }

    // Replaces the whole file, so settings from an earlier call do not carry over. A call between
    // two starts takes effect at the second one.
    void settings(const Json& value) {
        std::filesystem::create_directories(*app.config);
        std::ofstream(*app.config / "settings.json") << value.dump();
    }
    // Stands in for korvo with a script and points the settings at it.
    std::filesystem::path korvo(const std::string& body, Json extra = Json::object()) {
        auto program = write_script(home / "tools" / "korvo", body);
        Json value = extra;
        // Set after extra is copied in, so arguments and environment that a test gives under korvo
        // stay beside the program. The object is created when extra has none.
        value["korvo"]["program"] = program.string();
        settings(value);
        return program;
    }

    // Columns come before rows here, while stty prints rows first; the resize test depends on the
    // difference.
    std::expected<Json, std::string> start(const std::string& kind,
                                           const std::shared_ptr<RecordingSink>& sink,
                                           std::uint16_t cols = 80, std::uint16_t rows = 24) {
        return task::start_task(app, current, tasks, kind, cols, rows, sink);
    }

    // Runs a task to its end and gives every message it sent.
    std::vector<Json> run(const std::string& kind) {
        auto sink = std::make_shared<RecordingSink>();
        auto started = start(kind, sink);
        // The ASSERT macros need a function that returns void, so this one uses EXPECT. The error
        // text is read only when the check fails, since a started task has none.
        EXPECT_TRUE(started) << started.error();
        EXPECT_TRUE(sink->wait_for_kind({"exit"}));
        return sink->messages();
    }
};

} // namespace

TEST_F(TaskTest, BuildEchoesTheCommandLineRunsKorvoAndReportsTheExit) {
    // $* joins the arguments with single spaces, so the empty one shows up as two spaces in a row
    // between it's and build.
    auto program = korvo(
        "echo \"args: $*\"; echo \"TERM=$TERM TC=$KORVO_TOOLCHAIN X=$KORVO_X\"; pwd; exit 0",
        Json{{"toolchain", "/opt/arm tc"},
             {"korvo", {{"args", {"--verbose", "-DNAME=a b", "it's", ""}}, {"env", {{"KORVO_X", "1"}}}}}});
    auto messages = run("build");
    ASSERT_GE(messages.size(), 2u);
    // The order is the program, the configured arguments, the task and the project file. Only the
    // word with a space gets quotes; it's stays bare and the empty argument leaves a double space.
    EXPECT_EQ(messages.front(),
              (Json{{"kind", "output"},
                    {"data", dim_start + program.string() + " --verbose '-DNAME=a b' it's  build demo.kpj" +
                                 dim_end}}));
    std::string output = child_output(messages);
    EXPECT_THAT(output, HasSubstr("args: --verbose -DNAME=a b it's  build demo.kpj"));
    EXPECT_THAT(output, HasSubstr("TERM=xterm-256color TC=/opt/arm tc X=1"));
    // pwd is compared with the canonical path, because the temporary folder may be reached through
    // a symbolic link.
    EXPECT_THAT(output, HasSubstr(std::filesystem::canonical(project_dir).string()));
    EXPECT_EQ(messages.back(), (Json{{"kind", "exit"}, {"code", 0}, {"signal", nullptr}, {"success", true}}));
    // Can be checked right after run, because the runner empties the slot before it sends the
    // exit.
    EXPECT_FALSE(tasks.slot->task);
}

TEST_F(TaskTest, ConfiguredKorvoEnvironmentOverridesTheRunnersOwn) {
    // Both names are ones the runner sets itself, TERM to xterm-256color and KORVO_TOOLCHAIN to
    // the toolchain setting. The configured values must be applied after those.
    korvo("echo \"TERM=$TERM TC=$KORVO_TOOLCHAIN\"",
          Json{{"toolchain", "/opt/tc"},
               {"korvo", {{"env", {{"TERM", "dumb"}, {"KORVO_TOOLCHAIN", "/mine"}}}}}});
    EXPECT_THAT(child_output(run("build")), HasSubstr("TERM=dumb TC=/mine"));
}

TEST_F(TaskTest, FlashRunsProbeRsOnTheHexFile) {
    auto probe_rs = write_script(home / "tools" / "probe-rs", "echo \"probe: $*\"");
    settings(Json{{"probeRs", probe_rs.string()}});
    std::filesystem::create_directories(project_dir / "build");
    std::ofstream(project_dir / "build" / "demo.hex") << ":00000001FF\n";
    auto messages = run("flash");
    std::string hex = (project_dir / "build" / "demo.hex").string();
    // The hex path is quoted for the space in "project dir". The chip is not passed as the project
    // has it: STM32F103C8T6 becomes STM32F103C8Tx.
    EXPECT_EQ(messages.front()["data"], dim_start + probe_rs.string() +
                                            " download --chip STM32F103C8Tx --binary-format hex --reset"
                                            " --non-interactive '" +
                                            hex + "'" + dim_end);
    EXPECT_THAT(child_output(messages), HasSubstr("probe: download --chip STM32F103C8Tx"));
    EXPECT_EQ(messages.back()["success"], true);
}

TEST_F(TaskTest, RefusalsComeInTheOrderOfTheChecks) {
    // probe-rs is present and runnable, so none of the flash refusals below can be blamed on a
    // missing tool.
    auto probe_rs = write_script(home / "tools" / "probe-rs", "exit 0");
    settings(Json{{"probeRs", probe_rs.string()}});
    std::filesystem::create_directories(project_dir / "build" / "demo.hex"); // a folder, not a file
    std::string hex = (project_dir / "build" / "demo.hex").string();
    // The folder named demo.hex is there for every row. The row without a chip would therefore
    // fail the file check as well, and getting the chip's message shows that the chip is checked
    // first.
    struct Case {
        const char* name;
        std::string kind;
        std::string chip;
        std::string error;
    } cases[] = {
        {"capitalised kind", "Build", "STM32F103C8T6", "No such task: Build"},
        {"empty kind", "", "STM32F103C8T6", "No such task: "},
        {"flash without chip", "flash", "", "demo.kpj has no chip"},
        {"hex file is a folder", "flash", "STM32F103C8T6", "Can't find " + hex + ". Build first."},
    };
    for (const auto& c : cases) {
        current.project->chip = c.chip;
        auto sink = std::make_shared<RecordingSink>();
        auto started = start(c.kind, sink);
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error(), c.error) << c.name;
        // A refused start sends nothing, not even the echoed command line, unlike a start that
        // fails when the program is executed.
        EXPECT_TRUE(sink->messages().empty()) << c.name;
    }

    // Comes after the loop, which writes the chip into the project and needs one to be there.
    current.project.reset();
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_EQ(start("build", sink).error(), "No project is open");
}

TEST_F(TaskTest, SymbolicLinkToTheHexFileIsAccepted) {
    auto probe_rs = write_script(home / "tools" / "probe-rs", "exit 0");
    settings(Json{{"probeRs", probe_rs.string()}});
    std::ofstream(home / "real.hex") << ":00000001FF\n";
    std::filesystem::create_directories(project_dir / "build");
    // The check for a regular file has to follow links: this one is accepted, while the folder of
    // the same name in the test above is refused.
    std::filesystem::create_symlink(home / "real.hex", project_dir / "build" / "demo.hex");
    EXPECT_EQ(run("flash").back()["success"], true);
}

TEST_F(TaskTest, SecondStartIsRefusedWhileOneRuns) {
    // exec puts sleep in the shell's place, so a single process is left for the stop to end.
    korvo("echo started; exec sleep 30");
    auto first = std::make_shared<RecordingSink>();
    ASSERT_TRUE(start("build", first));
    auto second = std::make_shared<RecordingSink>();
    EXPECT_EQ(start("build", second).error(), "A task is already running");
    // The precondition checks still come first.
    current.project->chip.clear();
    // A task is still running here, yet the missing chip is what gets reported.
    EXPECT_EQ(start("flash", second).error(), "demo.kpj has no chip");
    EXPECT_TRUE(second->messages().empty());
    // Stopping and waiting for the exit keeps the thirty-second sleep from outliving the test.
    ASSERT_TRUE(task::stop_task(tasks));
    ASSERT_TRUE(first->wait_for_kind({"exit"}));
}

TEST_F(TaskTest, StartFailureSendsTheEchoButNoExit) {
    // The settings name a program that does not exist, so the preconditions pass and the failure
    // comes from executing it.
    settings(Json{{"korvo", {{"program", (home / "missing-korvo").string()}}}});
    auto sink = std::make_shared<RecordingSink>();
    auto started = start("build", sink);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Can't start " + (home / "missing-korvo").string() +
                                   ": No such file or directory (os error 2)");
    // The one message is the echo, sent before the attempt to start. The error goes back to the
    // caller instead of into an exit message.
    ASSERT_EQ(sink->messages().size(), 1u);
    EXPECT_FALSE(tasks.slot->task);
    // A failed start must give the slot back; if it stayed taken, this run would be refused as
    // already running.
    korvo("exit 0");
    EXPECT_EQ(run("build").back()["success"], true);
}

TEST_F(TaskTest, ExitOutcomes) {
    // A normal end fills code and leaves signal null. A death by signal has no exit status, so
    // code is 1 and signal holds the description.
    struct Case {
        const char* name;
        std::string body;
        Json exit;
    } cases[] = {
        {"exit status 2", "exit 2", {{"kind", "exit"}, {"code", 2}, {"signal", nullptr}, {"success", false}}},
        {"killed from outside",
         "kill -KILL $$",
         {{"kind", "exit"}, {"code", 1}, {"signal", "Killed"}, {"success", false}}},
    };
    for (const auto& c : cases) {
        korvo(c.body);
        EXPECT_EQ(run("build").back(), c.exit) << c.name;
    }
    // When waiting for the child fails, the error text takes the place of the signal name, so the
    // page still gets an exit message.
    EXPECT_EQ(task::exit_event(std::unexpected("No child processes (os error 10)")),
              (Json{{"kind", "exit"},
                    {"code", 1},
                    {"signal", "No child processes (os error 10)"},
                    {"success", false}}));
    // Real-time signals have a description of their own; numbers the C library does not know have none.
    EXPECT_EQ(task::exit_event(platform::ExitStatus{std::nullopt, SIGRTMIN + 6})["signal"], "Real-time signal 6");
    // On x86 and ARM Linux 77 lies past the last signal, and 32 is one the GNU C library keeps for
    // itself below SIGRTMIN. Both fall back to the bare number.
    EXPECT_EQ(task::exit_event(platform::ExitStatus{std::nullopt, 77})["signal"], "Signal 77");
    EXPECT_EQ(task::exit_event(platform::ExitStatus{std::nullopt, 32})["signal"], "Signal 32");
}

TEST_F(TaskTest, StopDuringOutputEndsWithTerminated) {
    korvo("while :; do echo spam spam spam; done");
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(start("build", sink));
    // The echo already satisfies this wait, so the short sleep that follows gives the script time
    // to start flooding.
    ASSERT_TRUE(sink->wait_for_kind({"output"}));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(task::stop_task(tasks));
    ASSERT_TRUE(sink->wait_for_kind({"exit"}));
    auto messages = sink->messages();
    EXPECT_EQ(messages.back(),
              (Json{{"kind", "exit"}, {"code", 1}, {"signal", "Terminated"}, {"success", false}}));
    // With the exit as the last message and output before it, there is exactly one exit and
    // nothing comes after it.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i)
        EXPECT_EQ(messages[i]["kind"], "output");
}

TEST_F(TaskTest, IdleStopAndResizeAnswerNull) {
    // With no task running both calls succeed and answer null, so a caller need not know whether
    // the task has just ended.
    EXPECT_EQ(task::stop_task(tasks).value(), nullptr);
    EXPECT_EQ(task::resize_task(tasks, 100, 40).value(), nullptr);
}

TEST_F(TaskTest, ResizeReachesTheChild) {
    // The shell runs a trap only between commands, so the loop sleeps in short steps. The trap is
    // set before the first size is printed.
    korvo("trap 'stty size; exit 0' WINCH; stty size; while :; do sleep 0.05; done");
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(start("build", sink, 80, 24));
    // Seeing "24 80" proves that the trap is in place. A window change sent earlier would be
    // ignored and the script would loop on.
    for (int i = 0; i < 200 && child_output(sink->messages()).find("24 80") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(task::resize_task(tasks, 132, 40));
    ASSERT_TRUE(sink->wait_for_kind({"exit"}));
    // resize_task takes 132 columns and 40 rows, and stty prints them as rows, then columns.
    EXPECT_THAT(child_output(sink->messages()), HasSubstr("40 132"));
}

TEST_F(TaskTest, OutputIsDecodedAcrossReads) {
    // Each printf is its own write, so the terminal hands the pieces over one read at a time.
    korvo("printf '\\342'; sleep 0.2; printf '\\202\\254 \\377 end \\342\\202'");
    auto messages = run("build");
    std::vector<std::string> pieces;
    // Leaves out the echo at the front and the exit at the end.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i)
        pieces.push_back(messages[i]["data"]);
    // The lone first byte sent nothing; the euro sign arrives whole; the cut one at the end is dropped.
    ASSERT_FALSE(pieces.empty());
    // Had the lone byte \342 been sent on its own, the first piece would start with a replacement
    // character and not with the whole sign.
    EXPECT_EQ(pieces.front().substr(0, 3), "\xE2\x82\xAC");
    std::string joined;
    for (const auto& piece : pieces)
        joined += piece;
    // The byte \377 can't occur in UTF-8 and becomes one replacement character, EF BF BD. The two
    // bytes at the end could still have grown into a sign, so they leave no trace.
    EXPECT_EQ(joined, "\xE2\x82\xAC \xEF\xBF\xBD end ");
}

TEST(OutputDecoder, MaximalSubpartsAndSplits) {
    // A cut sequence that was valid so far becomes one replacement character: E2 82 before A gives
    // one. A byte that can't follow its start is counted apart: 80 is no valid second byte after
    // F0 or E0, so F0 80 gives two, and the surrogate ED A0 80 gives three.
    struct Case {
        const char* name;
        // reads and texts go in pairs, so both need the same length. Some literals are split
        // because a hex escape would otherwise take the following A as another digit.
        std::vector<std::string> reads;
        std::vector<std::string> texts;
    } cases[] = {
        {"three bytes split 1+2", {"\xE2", "\x82\xAC!"}, {"", "\xE2\x82\xAC!"}},
        {"four bytes split 3+1", {"a\xF0\x9F\x98", "\x80"}, {"a", "\xF0\x9F\x98\x80"}},
        {"0xFF", {"x\xFFy"}, {"x\xEF\xBF\xBDy"}},
        {"truncated sequence then ASCII",
         {"\xE2\x82"
          "A"},
         {"\xEF\xBF\xBD"
          "A"}},
        {"bad second byte after F0", {"\xF0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"surrogate", {"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"lone continuation bytes",
         {"\x80\x80\x80\x80"},
         {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {"invalid start waits for nothing", {"\xE0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        // A new decoder for each case, since it carries an unfinished sequence from one read to
        // the next and would pass it on to the next case.
        task::OutputDecoder decoder;
        for (std::size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_EQ(decoder.decode(c.reads[i]), c.texts[i]) << c.name << " read " << i;
    }
}

TEST(TaskWords, QuotingAndChipArguments) {
    // Three forms are expected. Plain words stay as they are, words with white space go in single
    // quotes, and words with control characters, direction marks or invalid bytes use $'...' with
    // escapes. An apostrophe alone needs no quoting, but inside the $'...' form it and the
    // backslash are escaped.
    struct Quote {
        std::string word, shown;
    } quotes[] = {{"-DNAME=a b", "'-DNAME=a b'"},
                  {"it's", "it's"},
                  {"", ""},
                  {"tab\there", "$'tab\\there'"},
                  {"nb\xC2\xA0sp", "'nb\xC2\xA0sp'"},
                  {"ideo\xE3\x80\x80", "'ideo\xE3\x80\x80'"},
                  {"caf\xC3\xA9", "caf\xC3\xA9"},
                  // Echoed raw, these would clear the screen, set the title or redraw the line.
                  {"e\x1b[2J\x1b]0;T\x07.kpj", "$'e\\e[2J\\e]0;T\\a.kpj'"},
                  {"a b\rc", "$'a b\\rc'"},
                  {"it's\x01\x7f\\", "$'it\\'s\\x01\\x7f\\\\'"},
                  {"c1\xC2\x9B" "2J", "$'c1\\u009b2J'"},
                  {"\xE2\x80\xAEx.py", "$'\\u202ex.py'"},
                  {"mark\xD8\x9C\xE2\x81\xA6", "$'mark\\u061c\\u2066'"},
                  {"a\xFF\xC0\x80", "$'a\\xff\\xc0\\x80'"}};
    for (const auto& q : quotes)
        EXPECT_EQ(task::quote_arg(q.word), q.shown) << q.word;

    // A 6 at the end of the full name becomes a lower-case x, and the other letters keep their
    // case. Names that already end in X, stop at C8 or go on after T6 pass through unchanged.
    struct Chip {
        std::string chip, argument;
    } chips[] = {{"STM32F103C8T6", "STM32F103C8Tx"},
                 {"stm32f103c8t6", "stm32f103c8tx"},
                 {"STM32F103C8TX", "STM32F103C8TX"},
                 {"STM32F103C8", "STM32F103C8"},
                 {"STM32F407VGT6P", "STM32F407VGT6P"}};
    for (const auto& c : chips)
        EXPECT_EQ(task::chip_argument(c.chip), c.argument) << c.chip;
}

TEST_F(TaskTest, SlotIsEmptyWhenTheExitEventIsSent) {
    // Looks at the slot from inside send, on the thread that delivers the exit. Looking after the
    // wait would be too late to tell which came first.
    struct Sink : RecordingSink {
        task::Tasks* tasks = nullptr;
        // Stays at -1 if no exit came, so the final check can tell that from an empty slot (0) and
        // a taken one (1). It is atomic because two threads use it.
        std::atomic<int> slot_at_exit{-1};
        void send(Json message) override {
            if (message["kind"] == "exit") {
                // Taken inside send, so the runner must not be holding this mutex when it sends
                // the exit.
                std::lock_guard lock(tasks->slot->mutex);
                slot_at_exit = tasks->slot->task ? 1 : 0;
            }
            // Recorded after the slot was read, so wait_for_kind can't return before slot_at_exit
            // is set.
            RecordingSink::send(std::move(message));
        }
    };
    korvo("echo hi");
    auto sink = std::make_shared<Sink>();
    // Must come before the start, because send follows this pointer on the exit.
    sink->tasks = &tasks;
    ASSERT_TRUE(task::start_task(app, current, tasks, "build", 80, 24, sink));
    ASSERT_TRUE(sink->wait_for_kind({"exit"}));
    EXPECT_EQ(sink->slot_at_exit, 0);
}

TEST_F(TaskTest, EveryByteArrivesBeforeTheExit) {
    // 20480 bytes without a line break: the terminal would turn each newline into two bytes, and
    // the sizes could no longer be compared directly.
    std::string payload(20 * 1024, 'x');
    std::ofstream(home / "payload") << payload;
    korvo("cat '" + (home / "payload").string() + "'");
    // The child's end and its last output race each other, and a loss would show only now and
    // then, hence the many rounds.
    for (int round = 0; round < 100; ++round) {
        auto messages = run("build");
        ASSERT_EQ(messages.back()["kind"], "exit");
        ASSERT_EQ(child_output(messages).size(), payload.size()) << "round " << round;
    }
}

TEST_F(TaskTest, LeftoverBackgroundProcessDoesNotHoldTheTaskOpen) {
    // The background job ignores the hang-up and keeps the terminal as its output.
    auto pid_file = home / "background.pid";
    // The process number is written before the shell ends, so the file is complete once the exit
    // has arrived. run waits ten seconds at most, so the thirty-second sleep can't have ended by
    // itself.
    korvo("(trap '' HUP; exec sleep 30) & echo $! > '" + pid_file.string() + "'; echo parent done");
    auto messages = run("build");
    EXPECT_EQ(messages.back(), (Json{{"kind", "exit"}, {"code", 0}, {"signal", nullptr}, {"success", true}}));
    EXPECT_THAT(child_output(messages), HasSubstr("parent done"));
    pid_t background = 0;
    std::ifstream(pid_file) >> background;
    // A file that is missing or empty leaves 0 here, and the check below would then look at the
    // wrong entry in /proc.
    ASSERT_GT(background, 0);
    // Ended means gone or a zombie waiting for whoever adopted it.
    auto ended = [&] {
        // The first three words are the number, the name in brackets and the state. The name
        // "(sleep)" has no space, so reading by words works, and a failed read means the process
        // is gone.
        std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
    };
    // Five seconds at most, well under the thirty the process would sleep, so an end seen here was
    // brought about by the runner.
    for (int i = 0; i < 500 && !ended(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended());
}

TEST_F(TaskTest, StartStopCyclesLeaveNothingBehind) {
    korvo("echo up; exec sleep 30");
    // Warm up once so that lazily opened descriptors and threads of the test itself are counted.
    auto warm = std::make_shared<RecordingSink>();
    ASSERT_TRUE(start("build", warm));
    ASSERT_TRUE(task::stop_task(tasks));
    ASSERT_TRUE(warm->wait_for_kind({"exit"}));
    std::this_thread::sleep_for(50ms);
    // Taken after one whole cycle and a short pause, so the counts describe the idle state that
    // the later cycles must return to.
    std::size_t fds = count_entries("/proc/self/fd");
    std::size_t threads = count_entries("/proc/self/task");

    // A single descriptor or thread lost per cycle would add up to 200 by the end.
    for (int cycle = 0; cycle < 200; ++cycle) {
        auto sink = std::make_shared<RecordingSink>();
        ASSERT_TRUE(start("build", sink)) << cycle;
        // The stop follows the start at once, so it may reach the child before the script has
        // printed anything.
        ASSERT_TRUE(task::stop_task(tasks)) << cycle;
        ASSERT_TRUE(sink->wait_for_kind({"exit"})) << cycle;
        // The next start may find the slot empty only after the exit event, which it is by then.
    }
    // The last reader thread ends just after its exit event.
    for (int i = 0; i < 500 && count_entries("/proc/self/task") > threads; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    // With WNOHANG the call gives 0 for a child still running and its number for a zombie. -1 with
    // ECHILD means that the runner has collected them all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1); // no child left, zombie or not
    EXPECT_EQ(errno, ECHILD);
}

namespace {

// A channel whose reader is slow: every output message takes `delay` to be taken.
struct SlowSink : RecordingSink {
    explicit SlowSink(std::chrono::milliseconds delay) : delay(delay) {}
    std::chrono::milliseconds delay;
    // Sleeps on the sender's thread before recording, so the runner's reader is held up for each
    // output message, the echo included. The exit passes without delay.
    void send(Json message) override {
        if (message["kind"] == "output")
            std::this_thread::sleep_for(delay);
        RecordingSink::send(std::move(message));
    }
};

// Checks every 5 ms and gives false once the limit has passed, so a script that never creates the
// file can't hang the caller.
bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace

TEST_F(TaskTest, FloodingLeftoverEndsTheTaskWhateverThePaceOfTheChannel) {
    struct Case {
        const char* name;
        // The script ignores these before it starts yes, and ignored signals stay ignored across
        // fork and exec, so the flood inherits them.
        std::string ignored; // the signals the leftover ignores
        std::chrono::milliseconds delay;
    } cases[] = {
        {"leftover ignores the hang-up, fast channel", "HUP", 0ms},
        {"leftover ignores the hang-up, slow channel", "HUP", 20ms},
        {"leftover ignores the stop signal too, fast channel", "HUP TERM", 0ms},
        {"leftover ignores the stop signal too, slow channel", "HUP TERM", 20ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvo("trap '' " + c.ignored + "; yes flood & echo parent done; exit 3");
        auto sink = std::make_shared<SlowSink>(c.delay);
        ASSERT_TRUE(start("build", sink));
        // About half a second after the child, whatever the flood; the limit is only a backstop.
        ASSERT_TRUE(sink->wait_for_kind({"exit"}, 30s));
        auto messages = sink->messages();
        // The 3 is the script's own status; how the leftover was brought down must not show in the
        // result.
        EXPECT_EQ(messages.back(), (Json{{"kind", "exit"}, {"code", 3}, {"signal", nullptr}, {"success", false}}));
        EXPECT_THAT(child_output(messages), HasSubstr("flood\r\n"));
        // The runner takes the next task at once.
        korvo("echo again");
        // A fresh channel without delay, so what it records comes from the second task alone.
        auto next = std::make_shared<RecordingSink>();
        ASSERT_TRUE(start("build", next));
        ASSERT_TRUE(next->wait_for_kind({"exit"}));
        EXPECT_THAT(child_output(next->messages()), HasSubstr("again"));
    }
}

TEST_F(TaskTest, TextALeftoverPrintsDuringTheGraceArrivesBeforeTheExit) {
    // The channel holds the reader until the leftover has written its text and the grace has run
    // out, so the text is still in the terminal when the leftover's group is told to stop. Then
    // it holds that text until the test lets go: the runner must be free for the next task while
    // a slow channel still takes the last output of this one.
    struct HeldSink : RecordingSink {
        // The two sides signal each other through files: the channel creates seen when it takes
        // "first", and the script creates written after printing its late text.
        std::filesystem::path seen, written;
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        void send(Json message) override {
            std::string data = message["kind"] == "output" ? message["data"].get<std::string>() : "";
            // Recorded before any holding, so the test can see a message while the sender is still
            // kept inside this call.
            RecordingSink::send(std::move(message));
            if (data.find("first") != std::string::npos) {
                std::ofstream{seen};
                if (wait_for_file(written))
                    std::this_thread::sleep_for(task::leftover_grace + 100ms);
            } else if (data.find("late text") != std::string::npos) {
                std::unique_lock lock(mutex);
                // The condition also covers a release that came before this wait. The
                // thirty-second limit keeps a failed test from blocking the reader for good.
                changed.wait_for(lock, 30s, [&] { return released; });
            }
        }
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    auto sink = std::make_shared<HeldSink>();
    sink->seen = home / "seen";
    sink->written = home / "written";
    // The child waits until its first line has been taken; the leftover writes once the child is gone.
    // The hang-up is ignored before the leftover starts, which it must survive from its first moment.
    korvo("trap '' HUP; echo first; while [ ! -e '" + sink->seen.string() + "' ]; do sleep 0.01; done; "
          "(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; echo late text; touch '" +
          sink->written.string() + "'; exec sleep 30) & exit 0");
    // The order is fixed by the files: "first" is taken, seen appears, the shell exits, the
    // leftover prints and creates written, and the channel then sleeps past the grace. kill -0
    // still succeeds on a zombie, so the leftover goes on only once the runner has collected the
    // shell.
    ASSERT_TRUE(start("build", sink));

    // A separate file, since a shell may still be reading the first script and must not have it
    // changed underneath.
    auto next_program = write_script(home / "tools" / "next", "echo next");
    settings(Json{{"korvo", {{"program", next_program.string()}}}});
    auto next = std::make_shared<RecordingSink>();
    bool accepted = false;
    // Starts are refused until the first task gives up the slot. Twenty seconds of trying are
    // shorter than the thirty the channel holds the late text, so an accepted start shows that the
    // slot was freed while that text was still being taken.
    for (auto until = std::chrono::steady_clock::now() + 20s; !accepted && std::chrono::steady_clock::now() < until;) {
        accepted = start("build", next).has_value();
        if (!accepted)
            std::this_thread::sleep_for(10ms);
    }
    // Released before the checks, so the reader can finish even when no start was accepted.
    sink->release();
    EXPECT_TRUE(accepted);
    ASSERT_TRUE(sink->wait_for_kind({"exit"}, 30s));
    auto messages = sink->messages();
    EXPECT_EQ(messages.back(), (Json{{"kind", "exit"}, {"code", 0}, {"signal", nullptr}, {"success", true}}));
    EXPECT_THAT(child_output(messages), HasSubstr("late text"));
    // Without an accepted start no exit would come, and the wait would run to its full timeout.
    if (accepted) {
        EXPECT_TRUE(next->wait_for_kind({"exit"}));
    }
}

TEST_F(TaskTest, AFloodingToolWaitsForThePageAndLosesNothing) {
    // seq's output is far larger than what the terminal buffers beside the high mark, so the tool
    // can only finish when the page has acknowledged most of it.
    auto finished = home / "finished";
    // The file is created only after seq has written everything, so its absence shows that the
    // tool is still held back.
    korvo("seq 1 300000; touch '" + finished.string() + "'");
    auto sink = std::make_shared<PacedSink>();
    ASSERT_TRUE(start("build", sink));
    bool first_pause = true;
    // The page takes in everything sent only once the reader waits for it, until the end.
    while (!sink->wait_for_kind({"exit"}, 0ms)) {
        // Returns when the reader is waiting in wait_acknowledged or when the exit has come, so
        // the loop can't stall on a task that ended meanwhile.
        ASSERT_TRUE(sink->wait_for_waiting_sender({"exit"}));
        // The exit is looked for again because the wait above may have returned for it, and then
        // finished would rightly exist.
        if (first_pause && !sink->wait_for_kind({"exit"}, 0ms)) {
            EXPECT_FALSE(std::filesystem::exists(finished)) << "the tool did not wait for the page";
            first_pause = false;
        }
        // Sets the acknowledged amount to the amount sent, so the reader wakes and runs on to the
        // next pause or the end.
        sink->acknowledge_all();
    }
    // One read may take the reader over the mark before it stops.
    EXPECT_LE(sink->most_unacknowledged(), task::output_high_water + 8192);
    // Still true if the reader never paused, in which case the check on finished would not have
    // run at all.
    EXPECT_FALSE(first_pause);
    auto messages = sink->messages();
    EXPECT_EQ(messages.back(), (Json{{"kind", "exit"}, {"code", 0}, {"signal", nullptr}, {"success", true}}));
    std::string expected;
    // The digits make 1688895 bytes and the CR LF pairs 600000 more, 2288895 in all.
    for (int i = 1; i <= 300000; ++i)
        expected += std::to_string(i) + "\r\n";
    // Compared inside EXPECT_TRUE, so a failure does not print two strings of more than two
    // megabytes.
    EXPECT_TRUE(child_output(messages) == expected) << "output lost or reordered";
}

TEST_F(TaskTest, AStoppedToolEndsWhileThePageAcknowledgesNothing) {
    // The hang-up is ignored by yes as well, so closing the terminal is not enough to end it by
    // signal.
    korvo("trap '' HUP; yes flood");
    auto sink = std::make_shared<PacedSink>();
    ASSERT_TRUE(start("build", sink));
    // With no kinds given, only a reader that waits for the page ends this wait; an early exit
    // makes it time out and fail.
    ASSERT_TRUE(sink->wait_for_waiting_sender({}));
    // Nothing is acknowledged in this test, so the amount can't fall again between the wait and
    // this check.
    EXPECT_GT(sink->unacknowledged(), task::output_high_water);
    ASSERT_TRUE(task::stop_task(tasks));
    // The reader has to leave its wait because of the stop, since no acknowledgement will ever
    // free it.
    ASSERT_TRUE(sink->wait_for_kind({"exit"}));
    EXPECT_EQ(sink->messages().back()["signal"], ::strsignal(SIGTERM));
}

TEST(TaskWords, Utf16Length) {
    // Counts units, not bytes or characters: the accented word has 5 bytes and 3 units, the check
    // mark with " ok" has 6 bytes and 4 units, and the 4-byte emoji needs a surrogate pair, so 2.
    struct Case {
        std::string text;
        std::size_t units;
    } cases[] = {
        {"", 0}, {"plain", 5}, {"\xc3\xa9t\xc3\xa9", 3}, {"\xe2\x9c\x94 ok", 4}, {"\xf0\x9f\x98\x80", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(task::utf16_length(c.text), c.units) << c.text;
}
