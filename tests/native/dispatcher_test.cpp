// The dispatcher's side of every request: which names it takes, how it reads each argument kind,
// and the error texts the page sees when an argument is wrong.

#include "lib/dispatcher.h"
#include "lib/managed_states.h"

#include "support/fakes.h"

#include <gtest/gtest.h>

#include <memory>

using korvo_studio_lib::command_not_found;
using korvo_studio_lib::invoke_handler;
using korvo_studio_lib::Json;
using korvo_studio_lib::Reply;
using korvo_studio_lib::Request;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::invoke;
using korvo_studio_lib::testing::RecordingSink;
using korvo_studio_lib::testing::TempDir;

namespace {

// Sends requests through the dispatcher against a fresh application. channel_ids notes each id the
// channel factory is asked for, in order, so a test can tell whether a request got as far as
// making a channel.
class Dispatcher : public ::testing::Test {
  protected:
    TempDir folder;
    FakeApplication app;
    std::vector<std::uint32_t> channel_ids;

    // The config path lies in the temporary folder but is not created here, so its existence later
    // shows that some command wrote to it.
    Dispatcher() {
        app.config = folder / "config";
        // The bodies look their states up; an unregistered one would abort the test.
        korvo_studio_lib::register_managed_states(app.registry);
    }

    // The returned factory captures the fixture, so it must not be used after the test ends. It
    // notes the id and hands out a new sink for each call.
    korvo_studio_lib::ChannelFactory channels() {
        return [this](std::uint32_t id) {
            channel_ids.push_back(id);
            return std::make_shared<RecordingSink>();
        };
    }

    // Runs one request whose arguments are given as JSON text. A name the dispatcher does not take
    // is recorded as a test failure and turned into an error reply, so a loop over a table can go
    // on instead of reading an empty optional.
    Reply call(const std::string& name, const std::string& args) {
        auto reply = invoke(app, name, args, channels());
        if (!reply) {
            ADD_FAILURE() << name << " was not handled";
            return std::unexpected("unhandled");
        }
        return *reply;
    }
};

// Folds both outcomes into one text, so a table row can expect either. The prefix keeps an error
// apart from a value with the same wording.
std::string describe(const Reply& reply) {
    return reply ? "value " + reply->dump() : "error " + reply.error();
}

// Case, a space at either end, one letter fewer or more, a trailing newline and the empty name
// each make a different name. Unhandled means that invoke_handler returns false and leaves the
// callback alone, so the caller has to answer.
TEST_F(Dispatcher, NamesMatchExactlyOrAreLeftUnhandled) {
    for (const char* name : {"LSP_SEND", "lsp_send ", " lsp_send", "Lsp_send", "lsp_sen", "lsp_sendx", "",
                             "plugin:event|listen", "get_state\n", "write_settings_fil"}) {
        bool handled =
            invoke_handler(app, Request{name, korvo_studio_lib::platform::json::Value{}, channels()},
                           [](Reply) { ADD_FAILURE() << "an unhandled request was answered"; });
        EXPECT_FALSE(handled) << '"' << name << '"';
    }
    // The name goes into the message unchanged: the trailing space in the second check gives two
    // spaces before "not found".
    EXPECT_EQ(command_not_found("LSP_SEND"), "Command LSP_SEND not found");
    EXPECT_EQ(command_not_found("lsp_send "), "Command lsp_send  not found");
}

// One refused request. what labels the row when it fails, and error is the message without the
// "error " prefix that describe puts in front.
struct ArgumentCase {
    const char* what;
    const char* name;
    const char* args;
    const char* error;
};

// Arguments are read one at a time in an order fixed by the command, not by the JSON, and the
// first bad one ends the request. With cols 70000 and rows "x" only cols is reported, and
// start_task complains about the missing kind although events and rows are bad too. A malformed
// channel string has its own message, without the key or the command.
TEST_F(Dispatcher, ArgumentErrorsNameTheKeyTheCommandAndTheReadersReason) {
    // Integer arguments take only integers written as such: 80.0 and 8e1 are refused although both
    // are whole numbers, and 99999999999999999999 no longer fits 64 bits and is reported as
    // floating point. The limits are exact: cols 65535 passes, so the error moves on to rows
    // 65536. Records are checked before the body runs, which is why the text "not json" beside a
    // mistyped language goes unmentioned.
    const ArgumentCase cases[] = {
        {"missing key", "lsp_send", "{}",
         "invalid args `text` for command `lsp_send`: command lsp_send missing required key text"},
        {"string of another type", "lsp_send", R"({"text": 5})",
         "invalid args `text` for command `lsp_send`: invalid type: integer `5`, expected a string"},
        {"u16 too large (and rows not examined)", "resize_task", R"({"cols": 70000, "rows": "x"})",
         "invalid args `cols` for command `resize_task`: invalid value: integer `70000`, expected u16"},
        {"u16 negative", "resize_task", R"({"cols": -1, "rows": 24})",
         "invalid args `cols` for command `resize_task`: invalid value: integer `-1`, expected u16"},
        {"u16 as a string of digits", "resize_task", R"({"cols": "80", "rows": 24})",
         "invalid args `cols` for command `resize_task`: invalid type: string \"80\", expected u16"},
        {"u16 with a decimal point", "resize_task", R"({"cols": 80.0, "rows": 24})",
         "invalid args `cols` for command `resize_task`: invalid type: floating point `80.0`, expected u16"},
        {"u16 with an exponent", "resize_task", R"({"cols": 8e1, "rows": 24})",
         "invalid args `cols` for command `resize_task`: invalid type: floating point `8e1`, expected u16"},
        {"u16 null", "resize_task", R"({"cols": null, "rows": 24})",
         "invalid args `cols` for command `resize_task`: invalid type: null, expected u16"},
        {"second u16 read after the first", "resize_task", R"({"cols": 65535, "rows": 65536})",
         "invalid args `rows` for command `resize_task`: invalid value: integer `65536`, expected u16"},
        {"u32 one past the range", "serial_open",
         R"({"name": "/dev/x", "baud": 4294967296, "events": "__CHANNEL__:1"})",
         "invalid args `baud` for command `serial_open`: invalid value: integer `4294967296`, expected u32"},
        {"u32 beyond 64 bits", "serial_open", R"({"name": "/dev/x", "baud": 99999999999999999999})",
         "invalid args `baud` for command `serial_open`: invalid type: floating point "
         "`99999999999999999999`, expected u32"},
        {"byte out of range", "serial_write", R"({"bytes": [1, 256]})",
         "invalid args `bytes` for command `serial_write`: invalid value: integer `256`, expected u8"},
        {"negative byte", "serial_write", R"({"bytes": [-1]})",
         "invalid args `bytes` for command `serial_write`: invalid value: integer `-1`, expected u8"},
        {"byte as a float", "serial_write", R"({"bytes": [1.0]})",
         "invalid args `bytes` for command `serial_write`: invalid type: floating point `1.0`, expected u8"},
        {"byte list as a string", "serial_write", R"({"bytes": "AQI="})",
         "invalid args `bytes` for command `serial_write`: invalid type: string \"AQI=\", expected a "
         "sequence"},
        {"null for a boolean", "set_flash_only", R"({"flashOnly": null})",
         "invalid args `flashOnly` for command `set_flash_only`: invalid type: null, expected a boolean"},
        {"boolean as a string", "set_flash_only", R"({"flashOnly": "true"})",
         "invalid args `flashOnly` for command `set_flash_only`: invalid type: string \"true\", expected a "
         "boolean"},
        {"keys are camelCase as the page sends them", "set_flash_only", R"({"flash_only": true})",
         "invalid args `flashOnly` for command `set_flash_only`: command set_flash_only missing required key "
         "flashOnly"},
        {"missing path reported before the missing project", "write_file", R"({"content": "x"})",
         "invalid args `path` for command `write_file`: command write_file missing required key path"},
        {"second argument of write_file", "write_file", R"({"path": "a.py"})",
         "invalid args `content` for command `write_file`: command write_file missing required key content"},
        {"channel of another type", "start_task", R"({"kind": "build", "cols": 80, "rows": 24, "events": 7})",
         "invalid args `events` for command `start_task`: invalid type: integer `7`, expected a string"},
        {"channel without the prefix", "start_task",
         R"({"kind": "build", "cols": 80, "rows": 24, "events": "7"})",
         "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel with letters after the prefix", "start_task",
         R"({"kind": "build", "cols": 80, "rows": 24, "events": "__CHANNEL__:12a"})",
         "invalid channel value `__CHANNEL__:12a`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel with no id", "lsp_start", R"({"events": "__CHANNEL__:"})",
         "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel id beyond 32 bits", "lsp_start", R"({"events": "__CHANNEL__:4294967296"})",
         "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
        {"channel id with a sign", "serial_open",
         R"({"name": "/dev/x", "baud": 9600, "events": "__CHANNEL__:-1"})",
         "invalid channel value `__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` format"},
        {"arguments are read in order", "start_task", R"({"events": "bad", "rows": "bad", "cols": 80})",
         "invalid args `kind` for command `start_task`: command start_task missing required key kind"},
        {"settings record of another type", "write_settings", R"({"text": "{}", "settings": null})",
         "invalid args `settings` for command `write_settings`: invalid type: null, expected struct "
         "Settings"},
        {"settings record with a mistyped field", "write_settings",
         R"({"text": "not json", "settings": {"language": 5}})",
         "invalid args `settings` for command `write_settings`: invalid type: integer `5`, expected a "
         "string"},
        {"settings record with a field twice", "write_settings",
         R"({"text": "{}", "settings": {"language": "ja", "language": "es"}})",
         "invalid args `settings` for command `write_settings`: duplicate field `language`"},
        {"settings record as a long array", "write_settings",
         R"({"text": "{}", "settings": [{}, "", "", "en", 1]})",
         "invalid args `settings` for command `write_settings`: invalid length 5, expected struct Settings "
         "with 4 elements"},
        {"new project without a chip", "create_project",
         R"({"project": {"dir": "/tmp/p", "kpj": "p.kpj", "rcc": {}}})",
         "invalid args `project` for command `create_project`: missing field `chip`"},
        {"new project with an array rcc", "create_project",
         R"({"project": {"dir": "/tmp/p", "kpj": "p.kpj", "chip": "STM32F103C8", "rcc": []}})",
         "invalid args `project` for command `create_project`: invalid type: sequence, expected a map"},
        {"missing text before the settings body", "write_settings_file", "{}",
         "invalid args `text` for command `write_settings_file`: command write_settings_file missing "
         "required key text"},
        {"rename reads kpj", "rename_project", R"({"path": "a.kpj"})",
         "invalid args `kpj` for command `rename_project`: command rename_project missing required key kpj"},
    };
    // The rows share one application, which works because a refused request never reaches a body
    // that could change its state.
    for (const auto& test : cases) {
        auto reply = call(test.name, test.args);
        EXPECT_EQ(describe(reply), std::string("error ") + test.error) << test.what;
    }
    // Some refused rows carry a well-formed channel, such as __CHANNEL__:1 beside a baud that is
    // out of range. The earlier argument fails first, so even those must not reach the factory.
    EXPECT_TRUE(channel_ids.empty()) << "an invalid request made a channel";
    EXPECT_FALSE(std::filesystem::exists(folder / "config")) << "an invalid request wrote settings or state";
}

// A request can carry raw bytes in place of JSON. The name is still recognised, so the request
// counts as handled and the failure arrives as a reply, at the moment a command first asks for a
// JSON argument.
TEST_F(Dispatcher, ABytesPayloadFailsTheFirstJsonArgumentOnly) {
    std::optional<Reply> reply;
    auto bytes_request = [&](const char* name) {
        // Cleared before each request, so the first reply can't pass for an answer to the second.
        reply.reset();
        // The callback may capture by reference because both commands used here answer before
        // invoke_handler returns.
        EXPECT_TRUE(invoke_handler(app, Request{name, std::vector<std::uint8_t>{1, 2, 3}, channels()},
                                   [&](Reply r) { reply = std::move(r); }));
    };

    bytes_request("lsp_send");
    ASSERT_TRUE(reply);
    EXPECT_EQ(describe(*reply),
              "error invalid args `text` for command `lsp_send`: command lsp_send expected a value for "
              "key text but the IPC call used a bytes payload");

    // A command that reads no JSON argument does not care how its arguments came.
    bytes_request("get_state");
    ASSERT_TRUE(reply);
    EXPECT_EQ(describe(*reply), R"(value {"recent":[],"flashOnly":false})");
}

// Valid arguments reach the body, whatever the body then answers; extra keys are ignored.
TEST_F(Dispatcher, ValidArgumentsReachTheBody) {
    struct Case {
        const char* name;
        const char* args;
    };
    // Many rows sit on the last accepted value, next to one refused above: rows 65535, baud and
    // channel id 4294967295, bytes 0 and 255. Others put a wrong type under a key the command does
    // not read, such as text 5 for read_settings_file. create_project appears with its record both
    // as an array, matched by position, and as an object with an extra key.
    const Case cases[] = {
        {"get_language", R"({"unused": [1, 2]})"},
        {"list_languages", "{}"},
        {"read_settings_file", R"({"text": 5})"},
        {"parse_settings", R"({"text": "{}", "settings": null})"},
        {"get_state", "{}"},
        {"bundled_tools", "{}"},
        {"list_files", R"({"path": null})"},
        {"stop_task", "{}"},
        {"serial_ports", "{}"},
        {"serial_close", "{}"},
        {"lsp_stop", "{}"},
        {"open_project", R"({"path": "/nonexistent/x.kpj"})"},
        {"read_file", R"({"path": "main.py"})"},
        {"read_source", R"({"path": "/nonexistent/x.py"})"},
        {"write_file", R"({"path": "main.py", "content": ""})"},
        {"create_file", R"({"path": "new.py"})"},
        {"rename_project", R"({"kpj": "b.kpj"})"},
        {"parse_kpj", R"({"text": ""})"},
        {"write_kpj", R"({"text": "", "settings": {"chip": "", "entry": "main.py", "build": {}}})"},
        {"create_project", R"({"project": ["", "bad name", "STM32F103C8", {}]})"},
        {"create_project",
         R"({"project": {"dir": "", "kpj": "bad", "chip": "", "rcc": {"HSE": 8}, "extra": 1}})"},
        {"start_task",
         R"({"kind": "nonsense", "cols": 0, "rows": 65535, "events": "__CHANNEL__:4294967295"})"},
        {"resize_task", R"({"cols": 80, "rows": 24})"},
        {"serial_open", R"({"name": "/nonexistent/tty", "baud": 4294967295, "events": "__CHANNEL__:7"})"},
        {"serial_write", R"({"bytes": []})"},
        {"serial_write", R"({"bytes": [0, 255]})"},
        {"lsp_send", R"({"text": "{}", "other": 5})"},
    };
    for (const auto& test : cases) {
        auto reply = call(test.name, test.args);
        // An error is fine here as long as the body gave it. Refusals by the argument reader begin
        // with one of these two texts, so any other error shows that the arguments were accepted.
        if (!reply) {
            EXPECT_FALSE(reply.error().starts_with("invalid args")) << test.name << ": " << reply.error();
            EXPECT_FALSE(reply.error().starts_with("invalid channel")) << test.name << ": " << reply.error();
        }
    }
    // Only the start_task and serial_open rows carry a channel, and the ids come in table order.
    // The first is made although its kind is nonsense, so the channel exists before the body
    // judges the kind.
    EXPECT_EQ(channel_ids, (std::vector<std::uint32_t>{4294967295u, 7}));
}

// The rows run in order on one application and some depend on earlier ones: get_state gives
// flashOnly false, then true once set_flash_only has run. A new row that changes state can
// therefore alter what later rows must expect.
TEST_F(Dispatcher, BodiesAnswerThroughTheDispatcher) {
    struct Case {
        const char* name;
        const char* args;
        const char* reply;
    };
    std::string settings_path = (folder / "config" / "settings.json").string();
    // A settings record may also be an array matched by position: in [["k"]] the inner array is
    // the korvo command and k its program, and what is left out takes its default, such as en for
    // the language. write_settings goes the other way and leaves defaults out, so only the program
    // and ja appear in its text. In the parse error, column 14 is where the digit 1 stands.
    const Case cases[] = {
        {"get_state", "{}", R"(value {"recent":[],"flashOnly":false})"},
        {"set_flash_only", R"({"flashOnly": true, "extra": null})", "value null"},
        {"get_state", "{}", R"(value {"recent":[],"flashOnly":true})"},
        {"parse_settings", R"({"text": "[[\"k\"]]"})",
         R"(value {"korvo":{"program":"k","args":[],"env":{}},"toolchain":"","probeRs":"","language":"en"})"},
        {"parse_settings", R"({"text": "{\"language\": 1}"})",
         "error invalid type: integer `1`, expected a string at line 1 column 14"},
        {"write_settings", R"({"text": "{}", "settings": [["k"], "", "", "ja"]})",
         R"(value "{\n  \"korvo\": {\n    \"program\": \"k\"\n  },\n  \"language\": \"ja\"\n}\n")"},
        {"write_settings", R"({"text": "[]", "settings": {}})",
         "error invalid type: sequence, expected a map at line 1 column 2"},
        {"write_settings_file", R"({"text": "{\"language\": \"ja\"}"})", "value null"},
        {"bundled_tools", "{}", R"(value {"korvo":null,"toolchain":null,"probeRs":null})"},
        {"list_languages", "{}", R"(value [{"id":"en","name":"English"}])"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(describe(call(test.name, test.args)), test.reply) << test.name << " " << test.args;

    auto file = call("read_settings_file", "{}");
    ASSERT_TRUE(file) << file.error();
    // The text comes back exactly as write_settings_file received it, spacing included; it is not
    // parsed and printed anew.
    EXPECT_EQ(*file, (Json{{"path", settings_path}, {"text", "{\"language\": \"ja\"}"}}));

    auto language = call("get_language", "{}");
    ASSERT_TRUE(language);
    // The settings file now names ja, but list_languages offers only en, and en is the language
    // answered.
    EXPECT_EQ((*language)["id"], "en");
    EXPECT_EQ((*language)["monaco"], "");
    EXPECT_EQ((*language)["strings"]["project.notOpen"], "No project is open");
}

// Checks only that an answer arrives, not what it says. This fixture ships and configures no
// korvo, so the result depends on whether the machine has one on its PATH.
TEST_F(Dispatcher, ChipCatalogAnswersLaterOnTheMainThread) {
    // Shared with the callback, which may still be held after a failed ASSERT has ended the test.
    auto reply = std::make_shared<std::optional<Reply>>();
    bool handled =
        invoke_handler(app, Request{"chip_catalog", korvo_studio_lib::platform::json::Value{}, channels()},
                       [reply](Reply r) { *reply = std::move(r); });
    EXPECT_TRUE(handled);
    ASSERT_TRUE(app.run_pending());
    EXPECT_TRUE(reply->has_value());
}

// The fake application throws where a real restart would end the program. The exception has to
// travel out through invoke_handler uncaught, which shows that the dispatcher neither swallows it
// nor turns it into a reply.
TEST_F(Dispatcher, RestartAppHandsOverToTheApplicationAndNeverAnswers) {
    bool answered = false;
    EXPECT_THROW(invoke_handler(app,
                                Request{"restart_app", korvo_studio_lib::platform::json::Value{}, channels()},
                                [&](Reply) { answered = true; }),
                 FakeApplication::RestartRequested);
    EXPECT_EQ(app.restarts, 1);
    // A reply here would mean that the callback ran before the restart was asked for, since
    // nothing after the throw can run.
    EXPECT_FALSE(answered);
}

} // namespace
