// `korvo lsp --stdio` driven by a scripted client over pipes, the way the program's bridge runs
// it: Content-Length framing, UTF-16 positions, diagnostics, completion, hover, signature help
// and definition into korvo.pyi.

#include "lsp_server.h"

#include "lsp/lsp.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/io.h"
#include "support/fakes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <thread>

namespace korvo_standin {
namespace {

namespace fs = std::filesystem;
namespace platform = korvo_studio_lib::platform;
using korvo_studio_lib::testing::TempDir;
using Json = nlohmann::ordered_json;

// Everything runs on the test's own thread: a message is read from the server just when a test
// asks for one. The server's pipes belong to this object, and messages nobody has asked for yet
// wait in a queue.
class Client {
  public:
    // A failed start is recorded but cannot end the test from here, because the fatal assertions
    // of GoogleTest return from the function and do not work in a constructor. The child and the
    // pipes are then left empty.
    Client(const fs::path& directory, const std::string& kpj) {
        platform::ChildCommand command;
        command.program = KORVO_RESOURCE_DIR "/korvo/korvo";
        command.args = {"lsp", "--stdio", kpj};
        command.working_dir = directory;
        auto child = platform::ChildProcess::start(command);
        if (!child) {
            ADD_FAILURE() << child.error();
            return;
        }
        child_.emplace(std::move(*child));
        input_ = child_->take_stdin();
        output_ = child_->take_stdout();
        errors_ = child_->take_stderr();
    }

    // Content-Length counts bytes, and the size of the dumped UTF-8 string is just that. The
    // assertion needs a function that returns void; it ends this function but not the test that
    // called it.
    void send(const Json& message) {
        const std::string body = message.dump();
        ASSERT_TRUE(platform::write_all(input_.get(), "Content-Length: " + std::to_string(body.size()) +
                                                          "\r\n\r\n" + body));
    }
    void notify(const std::string& method, Json params) {
        send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
    }
    // Sends a request with a fresh id and waits for its answer, keeping what arrives in between
    // for later calls. The result is null if the server ends or stays silent.
    Json request(const std::string& method, Json params) {
        const int id = next_id_++;
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
        return next([&](const Json& message) {
            // The server numbers its own requests, and one of them can carry the same id. An
            // answer has no method, which tells the two apart.
            return message.contains("id") && message["id"] == id && !message.contains("method");
        });
    }

    // The next message that matches; the others wait for a later call. Null when the server
    // ends first.
    Json next(const std::function<bool(const Json&)>& wanted) {
        // Waiting messages are searched first, and from the oldest on, so a notification that came
        // in while an answer was awaited is still found, in the order of arrival.
        for (auto it = backlog_.begin(); it != backlog_.end(); ++it)
            if (wanted(*it)) {
                // The message is copied before it is erased, since the erasure destroys the
                // element the iterator points to.
                Json found = *it;
                backlog_.erase(it);
                return found;
            }
        while (auto message = read_message()) {
            if (wanted(*message))
                return *message;
            backlog_.push_back(*message);
        }
        return nullptr;
    }
    // A message with an id is a request that expects an answer, so it is not taken for a
    // notification. An empty uri accepts any document.
    Json notification(const std::string& method, const std::string& uri = "") {
        return next([&](const Json& message) {
            return message.value("method", "") == method && !message.contains("id") &&
                   (uri.empty() || message["params"].value("uri", "") == uri);
        });
    }

    void close_input() { input_.reset(); }
    // Closes the input before waiting, so a server still reading for messages sees the end and can
    // finish. The result is -1 when the process was ended by a signal.
    int exit_code() {
        input_.reset();
        auto status = child_->wait();
        return status && status->code ? *status->code : -1;
    }
    std::string error_output() const { return error_text_; }
    // Reads until the server closes its standard error. It belongs after exit_code(), because with
    // a running server it would not return.
    std::string read_errors() {
        auto text = platform::read_to_end(errors_.get());
        return text ? *text : "";
    }

  private:
    std::optional<platform::ChildProcess> child_;
    platform::UniqueFd input_, output_, errors_;
    std::string buffer_;
    std::string error_text_;
    std::deque<Json> backlog_;
    int next_id_ = 1;

    // Does one read and appends what it brings. A timeout, an error and the end of the output all
    // give false, so the callers treat a silent server like one that has ended.
    bool fill() {
        pollfd fd{output_.get(), POLLIN, 0};
        // A bound so that a server that stops answering fails the test instead of hanging it.
        if (::poll(&fd, 1, 30000) <= 0)
            return false;
        char chunk[8192];
        const ssize_t count = ::read(output_.get(), chunk, sizeof chunk);
        if (count <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(count));
        return true;
    }
    // Takes exactly one message out of the buffer. A read may bring part of a message or several
    // at once, so it goes on filling until the message is complete and leaves the rest for the
    // next call.
    std::optional<Json> read_message() {
        std::size_t header_end;
        while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return std::nullopt;
        const std::string header = buffer_.substr(0, header_end);
        EXPECT_TRUE(header.starts_with("Content-Length: ")) << header;
        // The text "Content-Length: " is 16 characters long, so the number starts there. The
        // conversion stops at the first character that is not a digit, which ignores any header
        // line after it.
        const std::size_t length = std::stoul(header.substr(16));
        // Removes the header and the four characters of the blank line, so that the body starts at
        // the front of the buffer.
        buffer_.erase(0, header_end + 4);
        while (buffer_.size() < length)
            if (!fill())
                return std::nullopt;
        Json message = Json::parse(buffer_.substr(0, length));
        buffer_.erase(0, length);
        return message;
    }
};

// Lines and characters both count from 0, and characters are UTF-16 units. This ordered JSON type
// also compares the order of members, so the server has to write "line" before "character" for the
// comparisons to hold.
Json position(int line, int character) {
    return {{"line", line}, {"character", character}};
}
// The parameters that completion, hover, signature help and definition requests have in common.
Json at(const std::string& uri, int line, int character) {
    return {{"textDocument", {{"uri", uri}}}, {"position", position(line, character)}};
}

// Keeps the server's order, so a test can compare the complete list and not just look for names in
// it.
std::vector<std::string> labels(const Json& completion) {
    std::vector<std::string> names;
    for (const Json& item : completion["items"])
        names.push_back(item["label"]);
    return names;
}
bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The client is declared last and so destroyed first: its pipes are closed before the directory
// that the server works in is removed.
struct Session {
    TempDir temp;
    fs::path project;
    std::unique_ptr<Client> client;

    Session() {
        // The project has to be in place before the client is made, because the server starts in
        // that directory.
        project = temp / "two_modules";
        fs::copy(fs::path(KORVO_SOURCE_DIR) / "tests/fixtures/two_modules", project,
                 fs::copy_options::recursive);
        client = std::make_unique<Client>(project, "two_modules.kpj");
    }
    std::string uri(const std::string& name) const { return file_uri(project / name); }
    // The text travels in the message and is not written to disk, so a test can open a document
    // that differs from its file or has no file at all.
    void open(const std::string& name, const std::string& text, const std::string& language = "python") {
        client->notify("textDocument/didOpen",
                       {{"textDocument",
                         {{"uri", uri(name)}, {"languageId", language}, {"version", 1}, {"text", text}}}});
    }
};

TEST(KorvoLsp, StartsAndAsksTheClient) {
    Session session;
    Client& client = *session.client;
    const Json initialized = client.request(
        "initialize",
        {{"processId", nullptr}, {"rootUri", file_uri(session.project)}, {"capabilities", Json::object()}});
    const Json& capabilities = initialized["result"]["capabilities"];
    EXPECT_EQ(capabilities["positionEncoding"], "utf-16");
    // The value 1 means that every change carries the full text of the document, which is how the
    // tests below send their edits.
    EXPECT_EQ(capabilities["textDocumentSync"]["change"], 1);
    EXPECT_EQ(capabilities["completionProvider"]["triggerCharacters"], Json::array({"."}));
    EXPECT_EQ(capabilities["signatureHelpProvider"]["triggerCharacters"], Json::array({"(", ","}));
    EXPECT_EQ(capabilities["hoverProvider"], true);
    EXPECT_EQ(capabilities["definitionProvider"], true);

    client.notify("initialized", Json::object());
    const Json log = client.notification("window/logMessage");
    EXPECT_NE(log["params"]["message"].get<std::string>().find("stand-in"), std::string::npos);
    // This is a request from the server, with an id and an expected answer, so notification()
    // would pass over it.
    const Json configuration =
        client.next([](const Json& m) { return m.value("method", "") == "workspace/configuration"; });
    ASSERT_TRUE(configuration.contains("id"));
    EXPECT_EQ(configuration["params"]["items"].size(), 1u);
    // The answer is an array with one entry for each item asked for. There is one item, and null
    // says that the client has no setting for it.
    client.send({{"jsonrpc", "2.0"}, {"id", configuration["id"]}, {"result", Json::array({nullptr})}});

    const Json unknown = client.request("workspace/symbol", {{"query", ""}});
    // In JSON-RPC, -32601 says that the method was not found. An unknown request must still be
    // answered, or the client would go on waiting for it.
    EXPECT_EQ(unknown["error"]["code"], -32601);

    EXPECT_TRUE(client.request("shutdown", nullptr)["result"].is_null());
    client.notify("exit", nullptr);
    // The code is 0 because a shutdown request came before the exit. Without that request the same
    // program ends with 1, as the test for closed input shows.
    EXPECT_EQ(client.exit_code(), 0);
    // One line on standard error at start; the bridge puts its own "korvo lsp: " in front.
    EXPECT_TRUE(client.read_errors().starts_with(
        "korvo 0.0.2 language server (development stand-in) for two_modules.kpj"));
}

TEST(KorvoLsp, RefusesMalformedMessagesAndGoesOn) {
    Session session;
    Client& client = *session.client;
    client.request("initialize", {{"processId", nullptr}, {"capabilities", Json::object()}});
    // A notification gets no answer, even a malformed one. That the server survived this one and
    // the next shows when it answers the requests after them.
    client.notify("textDocument/didOpen", {{"textDocument", 5}});
    client.notify("textDocument/didOpen", {{"textDocument", {{"uri", session.uri("main.py")}, {"text", 7}}}});
    const Json bad =
        client.request("textDocument/hover", {{"textDocument", {{"uri", session.uri("main.py")}}},
                                              {"position", {{"line", "one"}}}});
    // The line is a string and the character is missing. Unlike the notifications, a request with
    // bad parameters has to come back with an error under its own id.
    EXPECT_TRUE(bad.contains("error")) << bad.dump();
    EXPECT_TRUE(client.request("shutdown", nullptr)["result"].is_null());
}

TEST(KorvoLsp, EndsWhenItsInputCloses) {
    Session session;
    // There was no shutdown request, so the end of the input counts as an irregular end and gives
    // code 1. The server must not stay behind when its client has gone.
    session.client->close_input();
    EXPECT_EQ(session.client->exit_code(), 1);
}

class KorvoLspFeatures : public ::testing::Test {
  protected:
    // The reference below is bound to the session's client, so the session has to be declared
    // before it.
    Session session;
    Client& client = *session.client;

    void SetUp() override {
        client.request("initialize", {{"processId", nullptr},
                                      {"rootUri", file_uri(session.project)},
                                      {"capabilities", Json::object()}});
        // The server's request for its configuration is not answered in these tests. It waits in
        // the client's queue, and the features have to work without the answer.
        client.notify("initialized", Json::object());
    }
};

TEST_F(KorvoLspFeatures, PublishesDiagnosticsInUtf16Positions) {
    const std::string uri = session.uri("main.py");
    session.open(
        "main.py",
        "import korvo\nfrom blinker import blink\n\nled = korvo.Pin(\"PC13\", korvo.OUTPUT)\nblink(led)\n"
        "s = \"é😀\"; x = nope\n");
    const Json published = client.notification("textDocument/publishDiagnostics", uri);
    const Json& diagnostics = published["params"]["diagnostics"];
    // The fixture's blink on disk takes two arguments, so the call with one gives the first
    // message, and the unknown name in the last line the second.
    ASSERT_EQ(diagnostics.size(), 2u) << diagnostics.dump(2);
    EXPECT_EQ(diagnostics[0]["message"], "'blink' takes 2 arguments, 1 given");
    EXPECT_EQ(diagnostics[0]["range"]["start"], position(4, 0));
    // The end is exclusive: blink(led) fills the characters 0 to 9, so the range covers the whole
    // call.
    EXPECT_EQ(diagnostics[0]["range"]["end"], position(4, 10));
    EXPECT_EQ(diagnostics[0]["severity"], 1);
    EXPECT_EQ(diagnostics[1]["message"], "undefined name 'nope'");
    // The accented letter counts as one UTF-16 unit and the emoji as two, which puts nope at
    // character 15. Counted in bytes it would be 18.
    EXPECT_EQ(diagnostics[1]["range"]["start"], position(5, 15));

    // The edited text counts, not the file on disk.
    client.notify("textDocument/didChange",
                  {{"textDocument", {{"uri", uri}, {"version", 2}}},
                   {"contentChanges", Json::array({{{"text", "import korvo\n\nkorvo.delay_ms(1)\n"}}})}});
    // A clean text is published as an empty list. An editor keeps the old marks until a new list
    // replaces them, so silence would not do.
    EXPECT_EQ(client.notification("textDocument/publishDiagnostics", uri)["params"]["diagnostics"],
              Json::array());

    // A module that main.py imports is read from the editor too, once it is open there.
    session.open("main.py", "from blinker import blink\n\nblink(1, 2)\n");
    // Takes the result of opening main.py out of the way. The next one for the same document can
    // then come from nothing but the opening of blinker.py.
    client.notification("textDocument/publishDiagnostics", uri);
    session.open("blinker.py", "def blink(times: int) -> None:\n    pass\n");
    // The awaited result is for main.py although blinker.py was opened: a change in a module has
    // to bring a new check of the document that imports it. The edited blink takes one argument,
    // so the call that was right until now becomes wrong.
    const Json again = client.next([&](const Json& m) {
        return m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == uri;
    });
    ASSERT_EQ(again["params"]["diagnostics"].size(), 1u);
    EXPECT_EQ(again["params"]["diagnostics"][0]["message"], "'blink' takes 1 argument, 2 given");

    const std::string kpj = session.uri("two_modules.kpj");
    session.open("two_modules.kpj", "[project]\nchip = \"STM32F999C8T6\"\n", "toml");
    const Json chip = client.notification("textDocument/publishDiagnostics", kpj);
    ASSERT_EQ(chip["params"]["diagnostics"].size(), 1u);
    // The same place that the command line calls 2:8, here with both numbers counted from 0.
    EXPECT_EQ(chip["params"]["diagnostics"][0]["range"]["start"], position(1, 7));
    client.notify("textDocument/didChange", {{"textDocument", {{"uri", kpj}, {"version", 2}}},
                                             {"contentChanges", Json::array({{{"text", "[project\n"}}})}});
    const Json syntax = client.notification("textDocument/publishDiagnostics", kpj);
    ASSERT_EQ(syntax["params"]["diagnostics"].size(), 1u);
    EXPECT_EQ(syntax["params"]["diagnostics"][0]["range"]["start"]["line"], 0);

    // Closing a document clears its marks, even though its last text still had an error.
    client.notify("textDocument/didClose", {{"textDocument", {{"uri", kpj}}}});
    EXPECT_EQ(client.notification("textDocument/publishDiagnostics", kpj)["params"]["diagnostics"],
              Json::array());
}

TEST_F(KorvoLspFeatures, CompletesHoversAndHelpsWithSignatures) {
    const std::string uri = session.uri("main.py");
    session.open("main.py",
                 "import korvo\nfrom blinker import blink\n\nled = korvo.Pin(\"PC13\", korvo.OUTPUT)\n"
                 "korvo.\nled.\n\nkorvo.delay_ms(\nblink(led, \n");

    // Character 6 is right behind the dot of the unfinished "korvo." line. The document has
    // several such lines, and completion must work in spite of them.
    const auto api = labels(client.request("textDocument/completion", at(uri, 4, 6))["result"]);
    for (const char* name : {"delay_ms", "delay_us", "millis", "micros", "Pin", "Uart", "OUTPUT", "print"})
        EXPECT_TRUE(has(api, name)) << name;
    // A method of Pin is not a member of the module, and a keyword cannot follow a dot.
    EXPECT_FALSE(has(api, "high"));
    EXPECT_FALSE(has(api, "while"));

    const auto methods = labels(client.request("textDocument/completion", at(uri, 5, 4))["result"]);
    // led gets its type from the assignment to korvo.Pin, and the list is exactly the methods of
    // that class, in this order.
    EXPECT_EQ(methods, (std::vector<std::string>{"high", "low", "toggle", "read"}));

    // On an empty line anything may start, so keywords, modules, the document's own names,
    // imported names and built-in functions are all offered.
    const auto everything = labels(client.request("textDocument/completion", at(uri, 6, 0))["result"]);
    for (const char* name : {"while", "def", "korvo", "led", "blink", "range", "print"})
        EXPECT_TRUE(has(everything, name)) << name;

    // Inside import statements: the project's modules, then a module's own names.
    const std::string imports = session.uri("imports.py");
    // This document exists in the editor and not on disk. It is missing from the expected list of
    // modules, so that list comes from the files of the project.
    session.open("imports.py", "from \nfrom blinker import \nfrom korvo import Pin, \n");
    EXPECT_EQ(labels(client.request("textDocument/completion", at(imports, 0, 5))["result"]),
              (std::vector<std::string>{"korvo", "blinker", "main"}));
    EXPECT_EQ(labels(client.request("textDocument/completion", at(imports, 1, 20))["result"]),
              (std::vector<std::string>{"PAUSE_MS", "blink"}));
    EXPECT_TRUE(
        has(labels(client.request("textDocument/completion", at(imports, 2, 23))["result"]), "delay_ms"));

    const Json hover = client.request("textDocument/hover", at(uri, 7, 8))["result"];
    const std::string text = hover["contents"]["value"];
    EXPECT_NE(text.find("delay_ms(ms: u32) -> None"), std::string::npos) << text;
    EXPECT_NE(text.find("Waits for `ms` milliseconds."), std::string::npos) << text;
    // The range starts at the name delay_ms and not at the module in front of it, although the
    // request pointed into the middle of the name.
    EXPECT_EQ(hover["range"]["start"], position(7, 6));

    const Json delay = client.request("textDocument/signatureHelp", at(uri, 7, 15))["result"];
    EXPECT_EQ(delay["signatures"][0]["label"], "delay_ms(ms: u32) -> None");
    // The cursor is right behind the opening bracket, before any comma, so the first parameter is
    // active. In the blink call below one comma lies before the cursor, which makes it parameter
    // 1.
    EXPECT_EQ(delay["activeParameter"], 0);
    const Json blink = client.request("textDocument/signatureHelp", at(uri, 8, 11))["result"];
    EXPECT_EQ(blink["signatures"][0]["label"], "blink(led: korvo.Pin, times: int) -> None");
    EXPECT_EQ(blink["activeParameter"], 1);
    EXPECT_EQ(blink["signatures"][0]["documentation"]["value"], "Flashes the LED `times` times.");
    // The blank line lies before the unfinished calls, so no call is open there and the answer is
    // null rather than an error.
    EXPECT_TRUE(client.request("textDocument/signatureHelp", at(uri, 6, 0))["result"].is_null());
}

TEST_F(KorvoLspFeatures, GoesToDefinitionsInTheProjectAndTheStub) {
    const std::string uri = session.uri("main.py");
    session.open(
        "main.py",
        "import korvo\nfrom blinker import blink\n\nled = korvo.Pin(\"PC13\", korvo.OUTPUT)\nblink(led, 2)\n"
        "led.toggle()\nkorvo.delay_ms(1)\n");

    // The position is inside blink in the call. The answer leads past the import to the definition
    // in the other file, at the name after "def ".
    const Json user = client.request("textDocument/definition", at(uri, 4, 2))["result"];
    EXPECT_EQ(user["uri"], session.uri("blinker.py"));
    EXPECT_EQ(user["range"]["start"], position(5, 4));
    // A module has no defining line of its own, so its name leads to the start of its file.
    const Json module = client.request("textDocument/definition", at(uri, 1, 8))["result"];
    EXPECT_EQ(module["uri"], session.uri("blinker.py"));
    EXPECT_EQ(module["range"]["start"], position(0, 0));
    const Json variable = client.request("textDocument/definition", at(uri, 4, 7))["result"];
    EXPECT_EQ(variable["uri"], uri);
    EXPECT_EQ(variable["range"]["start"], position(3, 0));

    auto stub = platform::read_text_file(KORVO_RESOURCE_DIR "/korvo/korvo.pyi");
    ASSERT_TRUE(stub.has_value());
    // Counts the line feeds before the first occurrence, which gives the line number from 0.
    // Searching the stub keeps the expected lines right when it is edited.
    auto line_of = [&](const std::string& text) {
        const std::size_t at = stub->find(text);
        return static_cast<int>(
            std::count(stub->begin(), stub->begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    };
    // The expected character is where the name starts, behind "def ", "class " or, for a method,
    // the indentation and "def ". The position asked for lies inside the name as main.py uses it.
    const struct {
        int line;
        int character;
        std::string stub_line;
        int stub_character;
    } api[] = {
        {6, 8, "def delay_ms(", 4},
        {3, 13, "class Pin:", 6},
        {3, 32, "OUTPUT: int", 0},
        {5, 6, "    def toggle(self)", 8},
    };
    for (const auto& c : api) {
        const Json found = client.request("textDocument/definition", at(uri, c.line, c.character))["result"];
        ASSERT_TRUE(found.is_object()) << c.stub_line;
        EXPECT_EQ(found["uri"], file_uri(KORVO_RESOURCE_DIR "/korvo/korvo.pyi"));
        EXPECT_EQ(found["range"]["start"], position(line_of(c.stub_line), c.stub_character)) << c.stub_line;
    }
}

TEST(KorvoLspFraming, ReadsMessagesAcrossChunksAndHeaderForms) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
    // Three forms in one stream: a header name in small letters with a second header after it,
    // bare line feeds with extra blanks around the number, and a body that announces five bytes
    // but brings four.
    ASSERT_TRUE(platform::write_all(write_end.get(), "content-length: 2\r\nContent-Type: x\r\n\r\n{}"
                                                     "Content-Length:  3 \n\n[1]"
                                                     "Content-Length: 5\r\n\r\n{\"a\""));
    // The writing end is closed before the reading starts. Otherwise the last call would wait for
    // the missing fifth byte instead of seeing the end of the input. The text is short enough for
    // the pipe to hold it without a reader.
    write_end.reset();
    MessageReader reader(read_end.get());
    EXPECT_EQ(reader.next(), "{}");
    EXPECT_EQ(reader.next(), "[1]");
    EXPECT_EQ(reader.next(), std::nullopt) << "a body cut short ends the input";
}

// The same server reached through the program's own bridge, found as the shipped stand-in in
// the resource directory because the settings name no korvo.
TEST(KorvoLspBridge, ServesThroughTheProgramsBridge) {
    using namespace korvo_studio_lib;
    TempDir temp;
    const fs::path project_dir = temp / "two_modules";
    fs::copy(fs::path(KORVO_SOURCE_DIR) / "tests/fixtures/two_modules", project_dir,
             fs::copy_options::recursive);
    korvo_studio_lib::testing::FakeApplication application;
    // The configuration directory lies in the fresh temporary directory, so no settings of the
    // person running the test can name another korvo.
    application.config = temp / "config";
    application.resource = KORVO_RESOURCE_DIR;
    project::Current current;
    current.project =
        project::Project{project_dir, "two_modules.kpj", "two_modules", "STM32F103C8Tx", "main.py", "build"};
    lsp::Lsp state;
    auto sink = std::make_shared<korvo_studio_lib::testing::RecordingSink>();
    ASSERT_TRUE(lsp::lsp_start(application, current, state, sink).has_value());

    // Counts the messages already looked at. Unlike Client, this test keeps no queue: a message
    // passed over while waiting for another is gone, so the calls below must ask in the order in
    // which the server sends.
    std::size_t seen = 0;
    // The next server message that matches, as JSON; a bound keeps a silent server from
    // hanging the test.
    auto next = [&](const std::function<bool(const Json&)>& wanted) -> Json {
        // 3000 rounds with 10 milliseconds of sleep make a limit of about 30 seconds, like the one
        // that Client uses.
        for (int round = 0; round < 3000; ++round) {
            const std::vector<Json> messages = sink->messages();
            for (; seen < messages.size(); ++seen) {
                // The sink also records events of other kinds, such as the end of the server,
                // which carry no message to parse.
                if (messages[seen].value("kind", "") != "message")
                    continue;
                Json body = Json::parse(messages[seen]["text"].get<std::string>());
                if (wanted(body)) {
                    // The count has to move past the match before returning, because the return
                    // skips the loop's own step and the next call would see the same message
                    // again.
                    ++seen;
                    return body;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    };
    int id = 0;
    auto request = [&](const std::string& method, Json params) {
        const int sent = ++id;
        // The bridge is given the bare JSON text. Adding the Content-Length header is its job, so
        // none is written here.
        EXPECT_TRUE(lsp::lsp_send(
            state, Json{{"jsonrpc", "2.0"}, {"id", sent}, {"method", method}, {"params", params}}.dump()));
        return next(
            [&](const Json& m) { return m.contains("id") && m["id"] == sent && !m.contains("method"); });
    };
    auto notify = [&](const std::string& method, Json params) {
        EXPECT_TRUE(
            lsp::lsp_send(state, Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump()));
    };

    const std::string root = file_uri(project_dir);
    const Json initialized =
        request("initialize", {{"processId", nullptr}, {"rootUri", root}, {"capabilities", Json::object()}});
    EXPECT_EQ(initialized["result"]["capabilities"]["definitionProvider"], true);
    notify("initialized", Json::object());
    const Json configuration =
        next([](const Json& m) { return m.value("method", "") == "workspace/configuration"; });
    ASSERT_TRUE(configuration.contains("id"));
    EXPECT_TRUE(lsp::lsp_send(
        state,
        Json{{"jsonrpc", "2.0"}, {"id", configuration["id"]}, {"result", Json::array({nullptr})}}.dump()));

    const std::string uri = file_uri(project_dir / "main.py");
    notify("textDocument/didOpen", {{"textDocument",
                                     {{"uri", uri},
                                      {"languageId", "python"},
                                      {"version", 1},
                                      {"text", "import korvo\nkorvo.delay_ms()\nkorvo.\n"}}}});
    // Opening the document is what triggers the check. The uri is compared as well, since results
    // for other documents may come first.
    const Json diagnostics = next([&](const Json& m) {
        return m.value("method", "") == "textDocument/publishDiagnostics" && m["params"]["uri"] == uri;
    });
    // The half-typed last line is a syntax error of its own.
    ASSERT_EQ(diagnostics["params"]["diagnostics"].size(), 2u);
    EXPECT_EQ(diagnostics["params"]["diagnostics"][0]["message"], "'delay_ms' takes 1 argument, 0 given");
    EXPECT_EQ(diagnostics["params"]["diagnostics"][1]["range"]["start"]["line"], 2);

    // Character 6 is behind the dot of the unfinished line, the same line that has just been
    // reported as an error.
    const Json completion = request("textDocument/completion", at(uri, 2, 6));
    EXPECT_TRUE(has(labels(completion["result"]), "delay_ms"));
    const Json definition = request("textDocument/definition", at(uri, 1, 8));
    EXPECT_EQ(definition["result"]["uri"], file_uri(fs::path(KORVO_RESOURCE_DIR) / "korvo/korvo.pyi"));

    ASSERT_TRUE(lsp::lsp_stop(state).has_value());
    // The end of the server is reported to the sink on its own time, so the test waits for the
    // event instead of looking for it straight after the stop.
    EXPECT_TRUE(sink->wait_for_kind({"exit"}));
}

} // namespace
} // namespace korvo_standin
