/*
 * Exercises the language-server bridge at two levels. The LspFraming cases push byte strings
 * through the readers and the framing helpers with no process involved, most of them at several
 * read sizes, so that a result can't depend on where a read happens to end. The LspTest cases put
 * a shell script in the server's place, start it through lsp_start and judge the run by what
 * reaches a RecordingSink: message entries, then an exit entry with the code, the kept stderr and,
 * after a failed write, an error. Script and settings must be written before the start, and the
 * exit entry must be awaited before the collected output is judged.
 */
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
    // The position sits in shared storage, so it outlives this function and copies of the returned
    // callable carry on from one common place instead of each rereading the stream.
    auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(stream), 0);
    return [state, piece](char* buffer, std::size_t size) -> long {
        auto& [bytes, at] = *state;
        // The smallest of three limits: the piece size, the caller's buffer and what is left.
        // "hello" in pieces of 3 gives 3, 2 and then 0, and that 0 tells the reader the stream has
        // ended. The subtraction can't wrap, because the position only grows by counts already
        // limited to the remainder.
        std::size_t count = std::min({piece, size, bytes.size() - at});
        std::copy_n(bytes.data() + at, count, buffer);
        at += count;
        return static_cast<long>(count);
    };
}

// The outcome of reading one stream to its end. Messages completed before a failure stay in the
// list, so a case can expect both a message and a reason.
struct Framed {
    std::vector<std::string> messages;
    std::string end; // "" for a clean end, else the reason
};

// Calls next() until it reports something other than a message. An error is as final as a clean
// end here: the reader isn't asked again after either.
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

// Listing /proc/self/fd opens a descriptor of its own, which is counted too. It adds the same one
// to each count, so comparing two results of this function is sound, while a single result is not
// the plain number of open files.
std::size_t count_entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

// Gives each test its own folders, settings and bridge state, with a shell script as the server.
// Members are built in the order written, and project_dir is computed from home, so home has to
// stay above it.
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
        // Short bounds keep the cases that run into them quick. Tests that need other values set
        // them before calling start().
        state.send_timeout = 300ms;
        state.exit_grace = 300ms;
    }
    // Also covers a test that returns early on a failed ASSERT with its server still running. The
    // body runs before the members are destroyed, so the state and the folder holding the script
    // still exist while the server is being stopped.
    ~LspTest() override { lsp::stop_lsp(state); }

    // Stands in for the server with a shell script.
    void server(const std::string& body) {
        // Each call overwrites the script and the settings, so the next start() gets the new body.
        // The temporary stream is closed at the end of its statement, which means the script is
        // complete on disk before it is made executable and run.
        auto program = home / "korvo";
        std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::ofstream(*app.config / "settings.json")
            << Json{{"korvo", {{"program", program.string()}}}}.dump();
    }
    // Hands back the sink even when the start failed, since a function that returns a value can't
    // use ASSERT. The caller then fails on its own checks as well.
    std::shared_ptr<RecordingSink> start() {
        auto sink = std::make_shared<RecordingSink>();
        auto started = lsp::lsp_start(app, current, state, sink);
        // The streamed operand is evaluated only when the expectation fails, so error() is not
        // called on a result that holds a value.
        EXPECT_TRUE(started) << started.error();
        return sink;
    }
    // Takes the last entry for the exit entry, which relies on nothing being sent after it. If
    // nothing arrived at all, a null Json comes back, and the caller's comparison fails instead of
    // back() being called on an empty list.
    static Json exit_of(const RecordingSink& sink) {
        EXPECT_TRUE(sink.wait_for_kind({"exit"}));
        auto messages = sink.messages();
        return messages.empty() ? Json() : messages.back();
    }
};

} // namespace

// The two cap cases pin down what a line's length includes: "X-Pad: " is 7 bytes and the line end
// 2, so max_header_line - 9 letters fill the cap exactly and one more exceeds it. The two giant
// lengths fail differently: 18446744073709551615 still fits 64 bits and is refused as too long,
// while the 23-digit number can't be parsed and counts as no length at all. A stream that stops
// inside a header block is a clean end, but one that stops inside a body is an error.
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
         "message body too long"},
        {"length at the cap, little data",
         "Content-Length: " + std::to_string(lsp::max_message_body) + "\r\n\r\nxy",
         {},
         "message body cut short"},
        {"length one past the cap",
         "Content-Length: 2\r\n\r\nokContent-Length: " + std::to_string(lsp::max_message_body + 1) +
             "\r\n\r\nxy",
         {"ok"},
         "message body too long"},
    };
    // One-byte pieces split line ends and multi-byte characters across reads. Large pieces can
    // deliver a body together with the header after it, so the reader has to keep the surplus for
    // its next call.
    for (const auto& c : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
            auto framed = read_all(c.stream, piece);
            EXPECT_EQ(framed.messages, c.messages) << c.name << ", pieces of " << piece;
            EXPECT_EQ(framed.end, c.end) << c.name << ", pieces of " << piece;
        }
}

// The cap applies to the bytes received, not to the text handed out: seven digits and one bad byte
// make 8 and pass, although the replacement character turns them into 10 bytes of text.
TEST(LspFraming, BodiesUpToTheCap) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> messages;
        std::string end;
    } cases[] = {
        {"filling the cap", "Content-Length: 8\r\n\r\n12345678", {"12345678"}, ""},
        {"one byte past the cap", "Content-Length: 9\r\n\r\n123456789", {}, "message body too long"},
        // Refused on its header: a reader that waited for the body would read it first.
        {"past the cap, body never sent", "Content-Length: 9\r\n\r\n", {}, "message body too long"},
        {"invalid UTF-8 at the cap", "Content-Length: 8\r\n\r\n1234567\xFF", {"1234567\xEF\xBF\xBD"}, ""},
    };
    for (const auto& c : cases) {
        // The second argument lowers the body cap to 8 bytes. read_all passes no cap, which is why
        // its loop is repeated here.
        lsp::MessageReader reader(read_in_pieces(c.stream, 3), 8);
        Framed framed;
        while (true) {
            auto result = reader.next();
            if (result.status != lsp::MessageReader::Status::Message) {
                framed.end = result.status == lsp::MessageReader::Status::End ? "" : result.text;
                break;
            }
            framed.messages.push_back(result.text);
        }
        EXPECT_EQ(framed.messages, c.messages) << c.name;
        EXPECT_EQ(framed.end, c.end) << c.name;
    }
}

// The bound of 8 bytes includes the line feed. "1234567" plus its feed fits in one piece.
// "12345678" fills the bound without its feed, so it goes out as unfinished and the feed then
// yields an empty piece that ends the line. A carriage return at the cut is held back until the
// next byte shows whether it belongs to a line end. The end of the stream also ends the last line,
// and a character cut off there becomes U+FFFD.
TEST(LspFraming, StderrInBoundedPieces) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::pair<std::string, bool>> pieces; // text, ends the line
    } cases[] = {
        {"short lines", "ab\r\ncd\n", {{"ab", true}, {"cd", true}}},
        {"last line without a feed", "ab\nlast", {{"ab", true}, {"last", true}}},
        {"line of exactly the bound, feed included", "1234567\n", {{"1234567", true}}},
        {"feed just past the bound", "12345678\nz\n", {{"12345678", false}, {"", true}, {"z", true}}},
        {"line in pieces", "1234567890abcdefXY\nz\n",
         {{"12345678", false}, {"90abcdef", false}, {"XY", true}, {"z", true}}},
        {"endless line", std::string(20, 'a'),
         {{std::string(8, 'a'), false}, {std::string(8, 'a'), false}, {"aaaa", true}}},
        // "é" would be cut after its first byte: it moves whole into the next piece.
        {"character across the cut", "1234567\xC3\xA9xy\n", {{"1234567", false}, {"\xC3\xA9xy", true}}},
        {"four-byte character across the cut", "123456\xF0\x9F\x98\x80\n",
         {{"123456", false}, {"\xF0\x9F\x98\x80", true}}},
        {"carriage return before the feed, across the cut", "1234567\r\nnext\n",
         {{"1234567", false}, {"", true}, {"next", true}}},
        {"stream ends after a cut character", "1234567\xC3", {{"1234567", false}, {"\xEF\xBF\xBD", true}}},
        {"bad byte", "a\xFF" "b\n", {{"a\xEF\xBF\xBD" "b", true}}},
    };
    for (const auto& c : cases)
        for (std::size_t read_size : {std::size_t{1}, std::size_t{5}, std::size_t{8192}}) {
            lsp::StderrLines lines(read_in_pieces(c.stream, read_size), 8);
            std::vector<std::pair<std::string, bool>> pieces;
            // An empty result marks the end of the stream. An empty line still yields a piece,
            // with empty text, so it doesn't stop the loop.
            while (auto piece = lines.next())
                pieces.emplace_back(piece->text, piece->ends_line);
            EXPECT_EQ(pieces, c.pieces) << c.name << ", reads of " << read_size;
        }
}

// "é" is one character but two bytes in UTF-8. With a length of 1 the receiver would cut the body
// in half and take the second byte for the start of the next header.
TEST(LspFraming, FrameCountsBytesNotCharacters) {
    EXPECT_EQ(lsp::frame_message("\xC3\xA9"), "Content-Length: 2\r\n\r\n\xC3\xA9");
    EXPECT_EQ(lsp::frame_message(""), "Content-Length: 0\r\n\r\n");
}

TEST(LspFraming, StderrTailKeepsTheLastCharactersWhole) {
    std::string tail;
    // The tail holds at most 4000 bytes, including the feed added after the line. 4999 letters and
    // a feed make 5000, so the first 1000 letters go and 3999 remain in front of the feed.
    lsp::append_to_tail(tail, std::string(4999, 'a'));
    EXPECT_EQ(tail, std::string(3999, 'a') + "\n");

    // A cut that falls inside "é" moves forward to the next character.
    tail.clear();
    lsp::append_to_tail(tail, "\xC3\xA9" + std::string(3998, 'b'));
    // 2 + 3998 + 1 bytes is one too many. Dropping just one would leave the second half of "é", so
    // both of its bytes go and the tail ends up one short of its limit.
    EXPECT_EQ(tail.size(), 3999u);
    EXPECT_EQ(tail, std::string(3998, 'b') + "\n");
}

// The script exits with 9 unless its arguments are exactly the expected ones, so a wrong command
// line shows up as a wrong code.
TEST_F(LspTest, MessagesStderrAndExitCode) {
    server("[ \"$*\" = 'lsp --stdio demo.kpj' ] || exit 9\n"
           "printf 'Content-Length: 7\\r\\n\\r\\n{\"a\":1}'\n"
           "printf 'first line\\r\\nsecond\\n' >&2\n"
           "exit 3");
    ::testing::internal::CaptureStderr();
    auto sink = start();
    // The exit entry is awaited before the capture is read, because the echo is written while the
    // server runs and would otherwise be cut short.
    Json exit = exit_of(*sink);
    std::string echoed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sink->messages().front(), (Json{{"kind", "message"}, {"text", "{\"a\":1}"}}));
    // The carriage return is gone from the kept text as well as from the echo, and each line ends
    // in a single feed.
    EXPECT_EQ(exit, (Json{{"kind", "exit"}, {"code", 3}, {"stderr", "first line\nsecond\n"}}));
    EXPECT_EQ(echoed, "korvo lsp: first line\nkorvo lsp: second\n");
}

TEST_F(LspTest, SendFramesTheTextAndEchoesBack) {
    // tee answers every framed message with the same bytes and keeps a copy of what it got.
    server("tee input.log");
    auto sink = start();
    ASSERT_TRUE(lsp::lsp_send(state, "\xC3\xA9"));
    ASSERT_TRUE(lsp::lsp_send(state, R"({"id":1})"));
    // Waits up to about 2.5 seconds for the second answer, since sending only queues the text and
    // the replies arrive later.
    for (int i = 0; i < 500 && sink->messages().size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    auto messages = sink->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["text"], "\xC3\xA9");
    EXPECT_EQ(messages[1]["text"], R"({"id":1})");
    std::string log;
    // With a zero byte as the delimiter, getline takes the whole file, line feeds included. The
    // script names input.log without a folder, so finding it here also shows that the server runs
    // in the project folder.
    std::getline(std::ifstream(project_dir / "input.log"), log, '\0');
    EXPECT_EQ(log, "Content-Length: 2\r\n\r\n\xC3\xA9"
                   "Content-Length: 8\r\n\r\n{\"id\":1}");
    ASSERT_TRUE(lsp::lsp_stop(state));
    EXPECT_EQ(exit_of(*sink)["code"], nullptr);
}

// In the scripts, exec replaces the shell with the command, so a signal reaches that command
// itself and no shell is left waiting for it.
TEST_F(LspTest, EndingsWithoutACode) {
    struct Case {
        const char* name;
        std::string body;
        // True when the test stops the run itself; otherwise the run has to end without being
        // asked.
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
        // The comparison covers the whole object, so an unexpected extra member such as "error"
        // fails it too.
        EXPECT_EQ(exit_of(*sink), (Json{{"kind", "exit"}, {"code", nullptr}, {"stderr", ""}})) << c.name;
    }
}

TEST_F(LspTest, AMessageOverTheCapEndsTheRunUnread) {
    // It announces 256 MiB and never sends them: a reader that waited for the body would wait
    // as long as the server lives.
    server("printf 'Content-Length: 268435456\\r\\n\\r\\n'; exec sleep 30");
    auto sink = start();
    // A refused header ends the run with no "error" member, unlike a failed write.
    EXPECT_EQ(exit_of(*sink), (Json{{"kind", "exit"}, {"code", nullptr}, {"stderr", ""}}));
    // The exit entry is the only one: nothing of the announced message was passed on.
    EXPECT_EQ(sink->messages().size(), 1u);
}

TEST_F(LspTest, AnEndlessErrorLineIsEchoedInPieces) {
    server("head -c 100000 /dev/zero | tr '\\0' a >&2\n"
           "printf '\\nafter\\n' >&2\n"
           "exit 0");
    ::testing::internal::CaptureStderr();
    auto sink = start();
    Json exit = exit_of(*sink);
    std::string echoed = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> lines;
    // Splits the echo at its line feeds and insists that the last line has one too, so an echo cut
    // off in the middle doesn't pass.
    for (std::size_t at = 0; at < echoed.size();) {
        std::size_t feed = echoed.find('\n', at);
        ASSERT_NE(feed, std::string::npos);
        lines.push_back(echoed.substr(at, feed - at));
        at = feed + 1;
    }
    // The checks below take the last line separately and the ones before it as pieces of the long
    // line, so there must be at least one of each.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "korvo lsp: after");
    std::string joined;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_TRUE(lines[i].starts_with("korvo lsp: ")) << i;
        // 11 is the length of the prefix "korvo lsp: ". The bound applies to the server's text
        // without it.
        EXPECT_LE(lines[i].size() - 11, lsp::max_stderr_piece) << i;
        joined += lines[i].substr(11);
    }
    // Putting the pieces back together proves that no byte was lost or doubled at a cut. Comparing
    // inside EXPECT_TRUE keeps a failure from printing 100000 letters.
    EXPECT_TRUE(joined == std::string(100000, 'a')) << joined.size() << " bytes echoed";
    // "\nafter\n" takes 7 of the tail's 4000 bytes, which leaves 3993 for the end of the long
    // line. No feeds appear between its pieces, so the tail treats them as one line although the
    // echo does not.
    EXPECT_TRUE(exit["stderr"] == std::string(4000 - 7, 'a') + "\nafter\n") << exit["stderr"].size();
    EXPECT_EQ(exit["code"], 0);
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
    // Releases the script's read, which returns at the first line feed it gets, the one that ends
    // the frame's header line.
    ASSERT_TRUE(lsp::lsp_send(state, "ping\n"));
    Json exit = exit_of(*sink);
    std::string echoed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sink->messages().front(), (Json{{"kind", "message"}, {"text", "ok"}}));
    EXPECT_EQ(exit, (Json{{"kind", "exit"}, {"code", 0}, {"stderr", "bad \xEF\xBF\xBD byte\nafter\n"}}));
    EXPECT_EQ(echoed, "korvo lsp: bad \xEF\xBF\xBD byte\nkorvo lsp: after\n");
}

// The code must survive whichever ends first, the output or the process. In the first run the
// output closes while the server lives on; cat then sees the end of its input and the script
// leaves with 5 within exit_grace. In the second the process is gone at once, but sleep has
// inherited the output and keeps it open.
TEST_F(LspTest, ExitCodeWhenTheOutputOutlivesTheServerOrTheOtherWayRound) {
    server("exec >&-; cat > /dev/null; exit 5"); // ends on end of input, which the bridge gives it
    EXPECT_EQ(exit_of(*start())["code"], 5);
    server("sleep 3 & exit 4"); // gone, but its leftover holds the output
    EXPECT_EQ(exit_of(*start())["code"], 4);
}

TEST_F(LspTest, StartReplacesTheRunningServer) {
    server("exec cat");
    auto first = start();
    // Uses the same state as the first run, so this start has to end that run before its own
    // begins.
    auto second = start();
    EXPECT_EQ(exit_of(*first), (Json{{"kind", "exit"}, {"code", nullptr}, {"stderr", ""}}));
    ASSERT_TRUE(lsp::lsp_send(state, "ping"));
    ASSERT_TRUE(second->wait_for_kind({"message"}));
    EXPECT_EQ(second->messages().front()["text"], "ping");
    // Only the exit entry: the echoed ping went to the second sink and not to the one of the
    // replaced run.
    EXPECT_EQ(first->messages().size(), 1u);
}

TEST_F(LspTest, RefusalsAndIdleCommands) {
    // Stopping with nothing running succeeds with null, whereas sending with nothing running is an
    // error.
    EXPECT_EQ(lsp::lsp_stop(state).value(), nullptr);
    EXPECT_EQ(lsp::lsp_send(state, "x").error(), "The language server is not running");

    server("exec cat");
    auto running = start();
    // The check for an open project has to come before the old server is stopped, or this refusal
    // would cost the user a working server.
    current.project.reset();
    auto refused = lsp::lsp_start(app, current, state, std::make_shared<RecordingSink>());
    EXPECT_EQ(refused.error(), "No project is open");
    EXPECT_TRUE(lsp::lsp_send(state, "still here")); // the running server was left alone
    ASSERT_TRUE(running->wait_for_kind({"message"}));

    // With a project open again, the start gets as far as launching the program. The path set
    // below names a file that doesn't exist, so the launch itself is what fails.
    current.project = project::Project{project_dir, "demo.kpj", "demo", "", "main.py", "build"};
    auto missing = (home / "no-korvo").string();
    std::ofstream(*app.config / "settings.json") << Json{{"korvo", {{"program", missing}}}}.dump();
    auto failed = lsp::lsp_start(app, current, state, std::make_shared<RecordingSink>());
    EXPECT_EQ(failed.error(), "Can't start " + missing + ": No such file or directory (os error 2)");
    EXPECT_EQ(exit_of(*running)["code"], nullptr); // stopped before the failed start
    // A failed launch leaves no run behind, neither the old one nor a half-started new one.
    EXPECT_EQ(lsp::lsp_send(state, "x").error(), "The language server is not running");
}

// lsp_send only queues: a server that does not read holds up its writer, never the caller. A
// write that fails, or a queue past its bound, ends the run, and its exit message says why.
TEST_F(LspTest, SendsAreQueuedAndAFailedWriteEndsTheRun) {
    const std::string prefix = "The language server can't receive messages: ";
    struct Case {
        const char* name;
        std::string body;
        // In bytes. The first two cases set it far above what they send, so only the write itself
        // can fail there.
        std::size_t queue_limit;
        // The queue cases set 30 seconds here, far longer than they need to fill the queue, so the
        // stall bound can't be what ends them.
        std::chrono::milliseconds stall;
        std::size_t message_size; // sent until a send fails, at most 100 times
        int queued_first;         // sends that must have been queued before one failed
        std::string send_error;   // of the send that failed; empty when all of them were queued
        std::string exit_error;
    } cases[] = {
        {"stops reading, the write stalls", "exec sleep 30", 64u << 20, 300ms, 1u << 20, 0, "",
         prefix + "Operation timed out"},
        {"input closed", "exec <&-; printf 'Content-Length: 5\\r\\n\\r\\nready'; exec sleep 30", 64u << 20,
         10s, 1, 0, "", prefix + "Broken pipe (os error 32)"},
        // The server reads nothing: past what the pipe takes (64 KiB) the 256 KiB queue fills
        // long before the stall bound.
        {"stops reading, the queue fills", "exec sleep 30", 256u << 10, 30s, 40u << 10, 2,
         prefix + "No buffer space available (os error 105)", prefix + "No buffer space available (os error 105)"},
        {"one message over the bound", "exec cat", 1024, 30s, 2000, 0,
         prefix + "No buffer space available (os error 105)", prefix + "No buffer space available (os error 105)"},
    };
    for (const auto& c : cases) {
        // Both bounds are set before start(), so that the run works under them from its first
        // message.
        state.send_queue_limit = c.queue_limit;
        state.send_timeout = c.stall;
        server(c.body);
        auto sink = start();
        if (c.body.find("ready") != std::string::npos) {
            // The script prints "ready" after closing its input, so once this has arrived the
            // write is sure to meet a closed pipe. Sent earlier, the byte could still fit into the
            // open pipe and no error would follow.
            ASSERT_TRUE(sink->wait_for_kind({"message"})) << c.name;
        }
        std::expected<Json, std::string> sent;
        int sends = 0;
        // A refused send isn't counted, because && stops before the increment. Cases that expect
        // no send error send once. The others go on until a refusal: 40 KiB messages against a 256
        // KiB queue and a 64 KiB pipe are refused after about eight, well short of 100.
        do
            sent = lsp::lsp_send(state, std::string(c.message_size, 'x'));
        while (sent && ++sends < (c.send_error.empty() ? 1 : 100));
        EXPECT_EQ(sent ? std::string() : sent.error(), c.send_error) << c.name;
        EXPECT_GE(sends, c.queued_first) << c.name;
        Json exit = exit_of(*sink);
        // A missing "error" member reads as an empty string, so it fails as a plain mismatch.
        EXPECT_EQ(exit.value("error", ""), c.exit_error) << c.name;
        EXPECT_EQ(exit["code"], nullptr) << c.name;
        // Once the exit entry is out, the state must already count as idle, so a later send gets
        // the ordinary refusal and not the old write error.
        EXPECT_EQ(lsp::lsp_send(state, "x").error(), "The language server is not running") << c.name;
    }
}

TEST_F(LspTest, StartStopCyclesLeaveNothingBehind) {
    server("exec cat");
    // Taken before any run: a run, the first one included, leaves nothing behind once it has ended.
    std::size_t fds = count_entries("/proc/self/fd");
    std::size_t threads = count_entries("/proc/self/task");
    auto warm = start();
    lsp::stop_lsp(state);
    exit_of(*warm);
    // Over this many rounds, even one descriptor or thread lost per run stands out clearly from
    // the starting counts.
    for (int cycle = 0; cycle < 200; ++cycle) {
        auto sink = start();
        // Every second round stops right after a send, so that stopping with a message still
        // queued or on its way is covered as well as stopping an idle server.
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
    // With WNOHANG, 0 would mean a child still running and a positive number one that had ended
    // without being reaped. Only -1 with ECHILD says that no child is left at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
