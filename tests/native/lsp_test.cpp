#include "lsp/framing.h"
#include "lsp/lsp.h"

#include "support/fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>

using namespace korvo_studio_lib;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::RecordingSink;
using korvo_studio_lib::testing::TempDir;
using korvo_studio_lib::lsp::max_header_line;
using namespace std::chrono_literals;

namespace {

// Reads a fixed byte stream in pieces of the given size.
lsp::ReadBytes read_in_pieces(std::string stream, std::size_t piece) {
    auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(stream), 0);
    return [state, piece](char* buffer, std::size_t size) -> long {
        auto& [bytes, at] = *state;
        std::size_t count = std::min({piece, size, bytes.size() - at});
        std::copy_n(bytes.data() + at, count, buffer);
        at += count;
        return static_cast<long>(count);
    };
}

struct Framed {
    std::vector<std::string> messages;
    std::string end; // "" for a clean end, else the reason
};

Framed read_all(const std::string& stream, std::size_t piece) {
    lsp::MessageReader reader(read_in_pieces(stream, piece));
    Framed framed;
    while (true) {
        auto result = reader.next();
        if (result.status == lsp::MessageReader::Status::Message) {
            framed.messages.push_back(result.text);
            continue;
        }
        framed.end = result.status == lsp::MessageReader::Status::End ? "" : result.text;
        return framed;
    }
}

std::size_t count_entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

class LspTest : public ::testing::Test {
  protected:
    TempDir home;
    FakeApplication app;
    project::Current current;
    lsp::Lsp state;
    std::filesystem::path project_dir = home / "project";

    LspTest() {
        // As the program itself does: a server gone away is an error on the write, not a signal.
        std::signal(SIGPIPE, SIG_IGN);
        app.config = home / "config";
        app.resource = home / "resources";
        app.executable = home / "bin" / "korvo-studio";
        std::filesystem::create_directories(project_dir);
        std::filesystem::create_directories(*app.config);
        current.project =
            project::Project{project_dir, "demo.kpj", "demo", "STM32F103C8T6", "main.py", "build"};
        state.send_timeout = 300ms;
        state.exit_grace = 300ms;
    }
    ~LspTest() override { lsp::stop_lsp(state); }

    // Stands in for the server with a shell script.
    void server(const std::string& body) {
        auto program = home / "korvo";
        std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::ofstream(*app.config / "settings.json")
            << Json{{"korvo", {{"program", program.string()}}}}.dump();
    }
    std::shared_ptr<RecordingSink> start() {
        auto sink = std::make_shared<RecordingSink>();
        auto started = lsp::lsp_start(app, current, state, sink);
        EXPECT_TRUE(started) << started.error();
        return sink;
    }
    static Json exit_of(const RecordingSink& sink) {
        EXPECT_TRUE(sink.wait_for_kind({"exit"}));
        auto messages = sink.messages();
        return messages.empty() ? Json() : messages.back();
    }
};

} // namespace

TEST(LspFraming, HeaderRulesAndBodies) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> messages;
        std::string end;
    } cases[] = {
        {"plain", "Content-Length: 5\r\n\r\nhello", {"hello"}, ""},
        {"two in a row", "Content-Length: 1\r\n\r\naContent-Length: 2\r\n\r\nbc", {"a", "bc"}, ""},
        {"any letter case", "content-LENGTH: 5\r\n\r\nhello", {"hello"}, ""},
        {"leading blank in the name",
         " Content-Length: 5\r\n\r\nhello",
         {},
         "message without Content-Length"},
        {"blank before the colon", "Content-Length : 5\r\n\r\nhello", {}, "message without Content-Length"},
        {"plus sign", "Content-Length: +3\r\n\r\nabc", {"abc"}, ""},
        {"negative", "Content-Length: -1\r\n\r\n", {}, "message without Content-Length"},
        {"letters", "Content-Length: abc\r\n\r\n", {}, "message without Content-Length"},
        {"empty value", "Content-Length:\r\n\r\n", {}, "message without Content-Length"},
        {"overflow", "Content-Length: 99999999999999999999999\r\n\r\n", {}, "message without Content-Length"},
        {"last header counts", "Content-Length: 9\r\nContent-Length: 2\r\n\r\nok", {"ok"}, ""},
        {"valid then invalid",
         "Content-Length: 2\r\nContent-Length: x\r\n\r\nok",
         {},
         "message without Content-Length"},
        {"other headers and lines without colon",
         "Content-Type: application/json\r\nnonsense\r\nContent-Length: 2\r\n\r\n{}",
         {"{}"},
         ""},
        {"blank line of spaces ends the block", "Content-Length: 2\r\n  \t \r\nhi", {"hi"}, ""},
        {"unicode space trimmed from the value",
         "Content-Length:\xC2\xA0"
         "2\xE3\x80\x80\r\n\r\nhi",
         {"hi"},
         ""},
        {"bare line feeds", "Content-Length: 2\n\nhi", {"hi"}, ""},
        {"empty body", "Content-Length: 0\r\n\r\n", {""}, ""},
        {"invalid UTF-8 body",
         "Content-Length: 3\r\n\r\na\xFF"
         "b",
         {"a\xEF\xBF\xBD"
          "b"},
         ""},
        {"body cut short", "Content-Length: 10\r\n\r\nabc", {}, "message body cut short"},
        {"header not UTF-8", "Content-Length: 2\xFF\r\n\r\nhi", {}, "header line is not UTF-8"},
        {"end inside a header block", "Content-Length: 2\r\n", {}, ""},
        {"nothing at all", "", {}, ""},
        {"header line filling the cap",
         "X-Pad: " + std::string(max_header_line - 9, 'p') + "\r\nContent-Length: 2\r\n\r\nok",
         {"ok"},
         ""},
        {"header line one byte past the cap",
         "X-Pad: " + std::string(max_header_line - 8, 'p') + "\r\nContent-Length: 2\r\n\r\nok",
         {},
         "header line too long"},
        {"endless header line", std::string(100000, 'a'), {}, "header line too long"},
        {"cap counts per line, not per block",
         "A: " + std::string(3000, 'a') + "\r\nB: " + std::string(3000, 'b') + "\r\nContent-Length: 2\r\n\r\nok",
         {"ok"},
         ""},
        {"huge length, little data",
         "Content-Length: 18446744073709551615\r\n\r\nxy",
         {},
         "message body cut short"},
    };
    for (const auto& c : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
            auto framed = read_all(c.stream, piece);
            EXPECT_EQ(framed.messages, c.messages) << c.name << ", pieces of " << piece;
            EXPECT_EQ(framed.end, c.end) << c.name << ", pieces of " << piece;
        }
}

TEST(LspFraming, FrameCountsBytesNotCharacters) {
    EXPECT_EQ(lsp::frame_message("\xC3\xA9"), "Content-Length: 2\r\n\r\n\xC3\xA9");
    EXPECT_EQ(lsp::frame_message(""), "Content-Length: 0\r\n\r\n");
}

TEST(LspFraming, StderrTailKeepsTheLastCharactersWhole) {
    std::string tail;
    lsp::append_to_tail(tail, std::string(4999, 'a'));
    EXPECT_EQ(tail, std::string(3999, 'a') + "\n");

    // A cut that falls inside "é" moves forward to the next character.
    tail.clear();
    lsp::append_to_tail(tail, "\xC3\xA9" + std::string(3998, 'b'));
    EXPECT_EQ(tail.size(), 3999u);
    EXPECT_EQ(tail, std::string(3998, 'b') + "\n");
}

TEST_F(LspTest, MessagesStderrAndExitCode) {
    server("[ \"$*\" = 'lsp --stdio demo.kpj' ] || exit 9\n"
           "printf 'Content-Length: 7\\r\\n\\r\\n{\"a\":1}'\n"
           "printf 'first line\\r\\nsecond\\n' >&2\n"
           "exit 3");
    ::testing::internal::CaptureStderr();
    auto sink = start();
    Json exit = exit_of(*sink);
    std::string echoed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sink->messages().front(), (Json{{"kind", "message"}, {"text", "{\"a\":1}"}}));
    EXPECT_EQ(exit, (Json{{"kind", "exit"}, {"code", 3}, {"stderr", "first line\nsecond\n"}}));
    EXPECT_EQ(echoed, "korvo lsp: first line\nkorvo lsp: second\n");
}

TEST_F(LspTest, SendFramesTheTextAndEchoesBack) {
    // tee answers every framed message with the same bytes and keeps a copy of what it got.
    server("tee input.log");
    auto sink = start();
    ASSERT_TRUE(lsp::lsp_send(state, "\xC3\xA9"));
    ASSERT_TRUE(lsp::lsp_send(state, R"({"id":1})"));
    for (int i = 0; i < 500 && sink->messages().size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    auto messages = sink->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["text"], "\xC3\xA9");
    EXPECT_EQ(messages[1]["text"], R"({"id":1})");
    std::string log;
    std::getline(std::ifstream(project_dir / "input.log"), log, '\0');
    EXPECT_EQ(log, "Content-Length: 2\r\n\r\n\xC3\xA9"
                   "Content-Length: 8\r\n\r\n{\"id\":1}");
    ASSERT_TRUE(lsp::lsp_stop(state));
    EXPECT_EQ(exit_of(*sink)["code"], nullptr);
}

TEST_F(LspTest, EndingsWithoutACode) {
    struct Case {
        const char* name;
        std::string body;
        bool stop;
    } cases[] = {
        {"killed by a signal", "kill -KILL $$", false},
        {"stopped", "exec sleep 30", true},
        // Ends its output but neither exits on end of input nor dies of TERM: killed after the grace.
        {"output closed, keeps running", "exec >&-; trap '' TERM HUP; while :; do sleep 1; done", false},
        {"broken framing, keeps running", "printf 'garbage\\r\\n\\r\\n'; exec sleep 30", false},
        {"header line without end, keeps running", "head -c 100000 /dev/zero | tr '\\0' a; exec sleep 30", false},
        // Something the server started keeps its output open after it is gone.
        {"stopped, a leftover holds the output", "sleep 3 & exec cat", true},
    };
    for (const auto& c : cases) {
        server(c.body);
        auto sink = start();
        if (c.stop) {
            ASSERT_TRUE(lsp::lsp_stop(state)) << c.name;
        }
        EXPECT_EQ(exit_of(*sink), (Json{{"kind", "exit"}, {"code", nullptr}, {"stderr", ""}})) << c.name;
    }
}

TEST_F(LspTest, ServerThatLogsABadByteKeepsWorking) {
    // It answers only after its bad line has been read, and logs again before answering: a
    // reader that gave up on the bad line would have closed the pipe under it.
    server("printf 'bad \\377 byte\\r\\n' >&2\n"
           "read request\n"
           "printf 'after\\n' >&2\n"
           "printf 'Content-Length: 2\\r\\n\\r\\nok'\n"
           "exit 0");
    ::testing::internal::CaptureStderr();
    auto sink = start();
    ASSERT_TRUE(lsp::lsp_send(state, "ping\n"));
    Json exit = exit_of(*sink);
    std::string echoed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sink->messages().front(), (Json{{"kind", "message"}, {"text", "ok"}}));
    EXPECT_EQ(exit, (Json{{"kind", "exit"}, {"code", 0}, {"stderr", "bad \xEF\xBF\xBD byte\nafter\n"}}));
    EXPECT_EQ(echoed, "korvo lsp: bad \xEF\xBF\xBD byte\nkorvo lsp: after\n");
}

TEST_F(LspTest, ExitCodeWhenTheOutputOutlivesTheServerOrTheOtherWayRound) {
    server("exec >&-; cat > /dev/null; exit 5"); // ends on end of input, which the bridge gives it
    EXPECT_EQ(exit_of(*start())["code"], 5);
    server("sleep 3 & exit 4"); // gone, but its leftover holds the output
    EXPECT_EQ(exit_of(*start())["code"], 4);
}

TEST_F(LspTest, StartReplacesTheRunningServer) {
    server("exec cat");
    auto first = start();
    auto second = start();
    EXPECT_EQ(exit_of(*first), (Json{{"kind", "exit"}, {"code", nullptr}, {"stderr", ""}}));
    ASSERT_TRUE(lsp::lsp_send(state, "ping"));
    ASSERT_TRUE(second->wait_for_kind({"message"}));
    EXPECT_EQ(second->messages().front()["text"], "ping");
    EXPECT_EQ(first->messages().size(), 1u);
}

TEST_F(LspTest, RefusalsAndIdleCommands) {
    EXPECT_EQ(lsp::lsp_stop(state).value(), nullptr);
    EXPECT_EQ(lsp::lsp_send(state, "x").error(), "The language server is not running");

    server("exec cat");
    auto running = start();
    current.project.reset();
    auto refused = lsp::lsp_start(app, current, state, std::make_shared<RecordingSink>());
    EXPECT_EQ(refused.error(), "No project is open");
    EXPECT_TRUE(lsp::lsp_send(state, "still here")); // the running server was left alone
    ASSERT_TRUE(running->wait_for_kind({"message"}));

    current.project = project::Project{project_dir, "demo.kpj", "demo", "", "main.py", "build"};
    auto missing = (home / "no-korvo").string();
    std::ofstream(*app.config / "settings.json") << Json{{"korvo", {{"program", missing}}}}.dump();
    auto failed = lsp::lsp_start(app, current, state, std::make_shared<RecordingSink>());
    EXPECT_EQ(failed.error(), "Can't start " + missing + ": No such file or directory (os error 2)");
    EXPECT_EQ(exit_of(*running)["code"], nullptr); // stopped before the failed start
    EXPECT_EQ(lsp::lsp_send(state, "x").error(), "The language server is not running");
}

TEST_F(LspTest, SendToAServerThatDoesNotReadIsBounded) {
    server("exec sleep 30");
    auto sink = start();
    auto sent = lsp::lsp_send(state, std::string(1 << 20, 'x'));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "The language server can't receive messages: Operation timed out");
    // Part of the message went out, so the run was ended rather than left garbled.
    EXPECT_EQ(exit_of(*sink)["code"], nullptr);
    EXPECT_EQ(lsp::lsp_send(state, "x").error(), "The language server is not running");
}

TEST_F(LspTest, SendToAClosedInputFailsAndTheRunStays) {
    server("exec <&-; printf 'Content-Length: 5\\r\\n\\r\\nready'; exec sleep 30");
    auto sink = start();
    ASSERT_TRUE(sink->wait_for_kind({"message"}));
    EXPECT_EQ(lsp::lsp_send(state, "x").error(),
              "The language server can't receive messages: Broken pipe (os error 32)");
    EXPECT_EQ(lsp::lsp_send(state, "x").error(),
              "The language server can't receive messages: Broken pipe (os error 32)");
    EXPECT_EQ(sink->messages().size(), 1u);
    ASSERT_TRUE(lsp::lsp_stop(state));
    EXPECT_EQ(exit_of(*sink)["code"], nullptr);
}

TEST_F(LspTest, StartStopCyclesLeaveNothingBehind) {
    server("exec cat");
    // Taken before any run: a run, the first one included, leaves nothing behind once it has ended.
    std::size_t fds = count_entries("/proc/self/fd");
    std::size_t threads = count_entries("/proc/self/task");
    auto warm = start();
    lsp::stop_lsp(state);
    exit_of(*warm);
    for (int cycle = 0; cycle < 200; ++cycle) {
        auto sink = start();
        if (cycle % 2) {
            ASSERT_TRUE(lsp::lsp_send(state, "hello"));
        }
        ASSERT_TRUE(lsp::lsp_stop(state));
        ASSERT_TRUE(sink->wait_for_kind({"exit"})) << cycle;
    }
    // Threads end, and close what they hold, a little after their last message.
    for (int i = 0; i < 500 && (count_entries("/proc/self/task") > threads || count_entries("/proc/self/fd") > fds);
         ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
