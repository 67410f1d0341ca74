/*
 * Turns a page request, a command name plus a body, into a call of the matching library function,
 * and passes the result to the responder. invoke_handler looks the name up with select_command,
 * answers false for an unknown one, and otherwise goes to run_command, which takes typed arguments
 * out of the body through Arguments and replies with the result or the first argument error. This
 * happens on the calling thread, except for the chip catalog, which loads on a detached thread and
 * posts its reply back with run_on_main. Longer-lived objects, such as the tasks and the serial
 * state, are fetched from the state registry on each call.
 */
#include "lib/dispatcher.h"

#include "lib/managed_states.h"

#include "chips/catalog.h"
#include "i18n/i18n.h"
#include "kpj/kpj.h"
#include "lsp/lsp.h"
#include "platform/files.h"
#include "project/create.h"
#include "project/current.h"
#include "project/files.h"
#include "project/project.h"
#include "serial/serial.h"
#include "settings.h"
#include "state.h"
#include "task/task.h"
#include "tools.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <thread>

namespace korvo_studio_lib {

namespace json = platform::json;

namespace {

// A new command needs three edits: an enumerator here, a Candidate in the array for its name
// length, and a case in run_command. The numeric values are not used, so the order is free.
enum class Command : std::uint8_t {
    GetLanguage,
    ListLanguages,
    ReadSettingsFile,
    WriteSettingsFile,
    ParseSettings,
    WriteSettings,
    GetState,
    SetFlashOnly,
    BundledTools,
    RestartApp,
    OpenProject,
    ListFiles,
    ReadFile,
    ReadSource,
    WriteFile,
    CreateFile,
    CreateProject,
    RenameProject,
    ParseKpj,
    WriteKpj,
    ChipCatalog,
    StartTask,
    StopTask,
    ResizeTask,
    SerialPorts,
    SerialOpen,
    SerialClose,
    SerialWrite,
    LspStart,
    LspSend,
    LspStop,
};

struct Candidate {
    std::string_view name;
    Command command;
};

// Candidates grouped by name length, so a name costs one length test and a few comparisons.
std::optional<Command> select_command(std::string_view name)
{
    // The arrays are static so that the span below points at storage that exists for the whole
    // program. An entry must sit in the array of its exact length: a 9-character name placed in
    // length10 would never be compared with a 9-character request.
    static constexpr Candidate length8[] = {{"lsp_send", Command::LspSend}, {"lsp_stop", Command::LspStop}};
    static constexpr Candidate length9[] = {{"read_file", Command::ReadFile}, {"parse_kpj", Command::ParseKpj},
                                            {"write_kpj", Command::WriteKpj}, {"get_state", Command::GetState},
                                            {"stop_task", Command::StopTask}, {"lsp_start", Command::LspStart}};
    static constexpr Candidate length10[] = {{"list_files", Command::ListFiles},
                                             {"write_file", Command::WriteFile},
                                             {"start_task", Command::StartTask}};
    static constexpr Candidate length11[] = {
        {"read_source", Command::ReadSource}, {"create_file", Command::CreateFile},
        {"restart_app", Command::RestartApp}, {"resize_task", Command::ResizeTask},
        {"serial_open", Command::SerialOpen}};
    static constexpr Candidate length12[] = {
        {"open_project", Command::OpenProject}, {"get_language", Command::GetLanguage},
        {"serial_ports", Command::SerialPorts}, {"serial_close", Command::SerialClose},
        {"serial_write", Command::SerialWrite}, {"chip_catalog", Command::ChipCatalog}};
    static constexpr Candidate length13[] = {{"bundled_tools", Command::BundledTools}};
    static constexpr Candidate length14[] = {
        {"create_project", Command::CreateProject}, {"rename_project", Command::RenameProject},
        {"parse_settings", Command::ParseSettings}, {"write_settings", Command::WriteSettings},
        {"list_languages", Command::ListLanguages}, {"set_flash_only", Command::SetFlashOnly}};
    static constexpr Candidate length18[] = {{"read_settings_file", Command::ReadSettingsFile}};
    static constexpr Candidate length19[] = {{"write_settings_file", Command::WriteSettingsFile}};

    // Stays empty until the switch picks an array. "get_state" has 9 characters, so it selects
    // length9 and matches on the fourth comparison; a name of 15 characters has no group and
    // leaves at the default without any comparison.
    std::span<const Candidate> group;
    switch (name.size()) {
    case 8: group = length8; break;
    case 9: group = length9; break;
    case 10: group = length10; break;
    case 11: group = length11; break;
    case 12: group = length12; break;
    case 13: group = length13; break;
    case 14: group = length14; break;
    case 18: group = length18; break;
    case 19: group = length19; break;
    default: return std::nullopt;
    }
    for (const auto& candidate : group)
        if (candidate.name == name)
            return candidate.command;
    // The length fitted a group but no entry did, as with an unknown 8-character name.
    return std::nullopt;
}

// Either the decoded argument or an error text that can go to the page as the reply.
template <typename T> using Arg = std::expected<T, std::string>;

// Reads one request's arguments by key, with the framework's error texts.
class Arguments {
public:
    // Keeps only a reference, so the request must outlive this object. run_command meets this by
    // making it a local beside the request it was given.
    explicit Arguments(const Request& request) : request_(request) {}

    // Like the other typed readers, only chooses the decoder; finding the key and wording the
    // errors is left to read().
    Arg<std::string> string(std::string_view key) const
    {
        return read<std::string>(key, [](const json::Value& v) { return json::as_string(v); });
    }
    Arg<bool> boolean(std::string_view key) const
    {
        return read<bool>(key, [](const json::Value& v) { return json::as_bool(v); });
    }
    Arg<std::uint16_t> u16(std::string_view key) const
    {
        // The return type is spelled out because the two returns differ, an unexpected error and a
        // plain number, and could not be deduced to one type.
        return read<std::uint16_t>(key, [](const json::Value& v) -> Arg<std::uint16_t> {
            // The limit is the largest std::uint16_t, which keeps the cast below from changing an
            // accepted value. Without a limit, 65536 would turn into 0.
            auto number = json::as_unsigned(v, 65535, "u16");
            if (!number)
                return std::unexpected(number.error());
            return static_cast<std::uint16_t>(*number);
        });
    }
    Arg<std::uint32_t> u32(std::string_view key) const
    {
        return read<std::uint32_t>(key, [](const json::Value& v) -> Arg<std::uint32_t> {
            // Same pattern with the 32-bit maximum, since 4294967296 would be cast to 0.
            auto number = json::as_unsigned(v, 4294967295u, "u32");
            if (!number)
                return std::unexpected(number.error());
            return static_cast<std::uint32_t>(*number);
        });
    }
    // Expects the bytes as a JSON value under the key. A request whose whole body is raw bytes
    // does not fit and is refused by read(), as for every other argument.
    Arg<std::vector<std::uint8_t>> bytes(std::string_view key) const
    {
        return read<std::vector<std::uint8_t>>(key, [](const json::Value& v) { return json::as_byte_list(v); });
    }
    Arg<settings::Settings> settings(std::string_view key) const
    {
        return read<settings::Settings>(key, [](const json::Value& v) { return settings::settings_from_value(v); });
    }
    // A record read by the given decoder.
    template <typename T, typename Decode> Arg<T> record(std::string_view key, Decode decode) const
    {
        return read<T>(key, decode);
    }
    // Takes a string such as "__CHANNEL__:7", parses the number after the prefix and asks the
    // request's factory for channel 7. The factory must be set in requests for commands that take
    // a channel.
    Arg<Channel> channel(std::string_view key) const
    {
        auto text = string(key);
        if (!text)
            return std::unexpected(text.error());
        constexpr std::string_view prefix = "__CHANNEL__:";
        std::uint32_t id = 0;
        // The size test demands at least one character after the colon, so the bare prefix is
        // refused.
        bool valid = text->starts_with(prefix) && text->size() > prefix.size();
        if (valid) {
            const char* first = text->data() + prefix.size();
            const char* last = text->data() + text->size();
            auto [end, error] = std::from_chars(first, last, id);
            // from_chars stops at the first character that is not a digit, so reaching the end of
            // the text matters as much as the error code: "7x" parses as 7 but stops early and is
            // refused. "4294967296" fails with an out-of-range error, and "-7" fails because the
            // target is unsigned.
            valid = error == std::errc{} && end == last;
        }
        if (!valid)
            return std::unexpected("invalid channel value `" + *text +
                                   "`, expected a string in the `__CHANNEL__:ID` format");
        return request_.channels(id);
    }

private:
    const Request& request_;

    // Gives the shared wording for argument errors, for example "invalid args `path` for command
    // `read_file`: " followed by the reason.
    std::string invalid(std::string_view key, const std::string& reason) const
    {
        return "invalid args `" + std::string(key) + "` for command `" + request_.name + "`: " + reason;
    }

    // Finds the key in the JSON body and runs the decoder on its value. The decoder must return an
    // expected whose error is text, because that text becomes the reason in invalid().
    template <typename T, typename Decode> Arg<T> read(std::string_view key, Decode decode) const
    {
        // get_if yields null when the variant holds the byte vector instead of JSON, which gets an
        // error of its own.
        const auto* object = std::get_if<json::Value>(&request_.body);
        if (!object)
            return std::unexpected(invalid(key, "command " + request_.name + " expected a value for key " +
                                                    std::string(key) + " but the IPC call used a bytes payload"));
        // A body that is JSON but not an object, such as an array, is reported as a missing key.
        // The test comes first so that find() is called on objects only.
        const json::Value* value = object->is_object() ? object->find(key) : nullptr;
        if (!value)
            return std::unexpected(
                invalid(key, "command " + request_.name + " missing required key " + std::string(key)));
        auto decoded = decode(*value);
        if (!decoded)
            return std::unexpected(invalid(key, decoded.error()));
        return std::move(*decoded);
    }
};

// Returns early from the enclosing function with the argument's error as the reply.
#define READ_ARG(variable, expression)                                                                         \
    auto variable##_read = (expression);                                                                       \
    if (!variable##_read) {                                                                                    \
        responder(std::unexpected(variable##_read.error()));                                                   \
        return;                                                                                                \
    }                                                                                                          \
    auto variable = std::move(*variable##_read)

// Each case reads its arguments first and calls the library function last, so a bad argument is
// answered before anything is done. Cases using READ_ARG need their braces, because the macro
// declares variables that later case labels may not jump past. The switch has no default: an
// enumerator without a case would fall through to the end and leave the page without a reply.
void run_command(Application& app, Command command, const Request& request, const Responder& responder)
{
    Arguments args(request);
    switch (command) {
    case Command::GetLanguage:
        return responder(i18n::get_language());
    case Command::ListLanguages:
        return responder(i18n::list_languages(app));
    case Command::ReadSettingsFile:
        return responder(settings::read_settings_file(app));
    case Command::WriteSettingsFile: {
        READ_ARG(text, args.string("text"));
        return responder(settings::write_settings_file(app, text));
    }
    case Command::ParseSettings: {
        READ_ARG(text, args.string("text"));
        return responder(settings::parse_settings(text));
    }
    case Command::WriteSettings: {
        READ_ARG(text, args.string("text"));
        // Arguments are read in order and the first failure replies and returns, so when both are
        // bad the page hears about "text" only.
        READ_ARG(values, args.settings("settings"));
        return responder(settings::write_settings(text, values));
    }
    case Command::GetState:
        return responder(state::get_state(app));
    case Command::SetFlashOnly: {
        // Keys are the page's spelling, here camel case, and need not equal the local variable's
        // name.
        READ_ARG(flash_only, args.boolean("flashOnly"));
        return responder(state::set_flash_only(app, flash_only));
    }
    case Command::BundledTools:
        return responder(tools::bundled_tools(app));
    case Command::RestartApp:
        // The new start runs its own; these would be left behind.
        end_activities(app.states());
        // Does not return, so no reply is made for this command.
        app.restart();
        return;
    case Command::OpenProject: {
        READ_ARG(path, args.string("path"));
        return responder(project::open_project(app, project::current_state(app), path));
    }
    case Command::StopTask:
        // The type selects the state and the string only appears in the message printed before
        // get() aborts. Every type asked for in this switch therefore has to be registered in
        // register_managed_states before requests arrive.
        return responder(task::stop_task(app.states().get<task::Tasks>("tasks")));
    case Command::SerialPorts:
        return responder(serial::serial_ports());
    case Command::SerialClose:
        return responder(serial::serial_close(app.states().get<serial::Serial>("serial")));
    case Command::ListFiles:
        return responder(project::list_files(project::current_state(app)));
    case Command::LspStop:
        return responder(lsp::lsp_stop(app.states().get<lsp::Lsp>("lsp")));
    case Command::ReadFile: {
        READ_ARG(path, args.string("path"));
        return responder(project::read_file(project::current_state(app), path));
    }
    case Command::ReadSource: {
        READ_ARG(path, args.string("path"));
        return responder(project::read_source(path));
    }
    case Command::CreateFile: {
        READ_ARG(path, args.string("path"));
        return responder(project::create_file(project::current_state(app), path));
    }
    case Command::RenameProject: {
        READ_ARG(kpj, args.string("kpj"));
        return responder(project::rename_project(app, project::current_state(app), kpj));
    }
    case Command::WriteFile: {
        READ_ARG(path, args.string("path"));
        READ_ARG(content, args.string("content"));
        return responder(project::write_file(project::current_state(app), path, content));
    }
    case Command::CreateProject: {
        // The decoder's error text passes through read(), so a malformed record is reported with
        // the key and command name like a simple value.
        READ_ARG(new_project, args.record<project::NewProject>("project", project::new_project_from_value));
        return responder(project::create_project(new_project));
    }
    case Command::ParseKpj: {
        READ_ARG(text, args.string("text"));
        return responder(kpj::parse_kpj(text));
    }
    case Command::WriteKpj: {
        READ_ARG(text, args.string("text"));
        READ_ARG(values, args.record<kpj::KpjSettings>("settings", kpj::kpj_settings_from_value));
        return responder(kpj::write_kpj(text, values));
    }
    case Command::ChipCatalog:
        // Reached on the worker thread started by invoke_handler, where the responder is the one
        // that relays the reply to the main thread.
        return responder(chips::load_chip_catalog(app));
    case Command::StartTask: {
        READ_ARG(kind, args.string("kind"));
        READ_ARG(cols, args.u16("cols"));
        READ_ARG(rows, args.u16("rows"));
        // Read last, so no channel is made when kind, cols or rows is bad. It is then moved on,
        // leaving the task side to decide how long the channel lives.
        READ_ARG(events, args.channel("events"));
        return responder(task::start_task(app, app.states().get<project::Current>("current"),
                                          app.states().get<task::Tasks>("tasks"), std::move(kind), cols, rows,
                                          std::move(events)));
    }
    case Command::ResizeTask: {
        READ_ARG(cols, args.u16("cols"));
        READ_ARG(rows, args.u16("rows"));
        return responder(task::resize_task(app.states().get<task::Tasks>("tasks"), cols, rows));
    }
    case Command::SerialOpen: {
        // The page calls this key "name", while the value is used as the port.
        READ_ARG(port, args.string("name"));
        READ_ARG(baud, args.u32("baud"));
        READ_ARG(events, args.channel("events"));
        return responder(serial::serial_open(app.states().get<serial::Serial>("serial"), std::move(port), baud,
                                             std::move(events)));
    }
    case Command::SerialWrite: {
        READ_ARG(bytes, args.bytes("bytes"));
        return responder(serial::serial_write(app.states().get<serial::Serial>("serial"), std::move(bytes)));
    }
    case Command::LspStart: {
        READ_ARG(events, args.channel("events"));
        return responder(lsp::lsp_start(app, app.states().get<project::Current>("current"),
                                        app.states().get<lsp::Lsp>("lsp"), std::move(events)));
    }
    case Command::LspSend: {
        READ_ARG(text, args.string("text"));
        return responder(lsp::lsp_send(app.states().get<lsp::Lsp>("lsp"), std::move(text)));
    }
    }
}

} // namespace

std::string command_not_found(std::string_view name)
{
    return "Command " + std::string(name) + " not found";
}

// The return value says whether the name was recognised, not whether the command succeeded;
// failures travel through the responder.
bool invoke_handler(Application& application, Request request, Responder responder)
{
    auto command = select_command(request.name);
    // Nothing has been sent at this point, so the caller still owes the page a reply.
    if (!command)
        return false;
    if (*command == Command::ChipCatalog) {
        // The one asynchronous command: it runs off the main thread and answers through it.
        auto shared = std::make_shared<Responder>(std::move(responder));
        // The std::thread constructor throws system_error when no thread can be started. The
        // responder is held in a shared pointer because the closure takes its own copy, leaving
        // this one usable in the handler below.
        try {
            std::thread([&application, request = std::move(request), shared] {
                // Capturing shared by reference is enough here, as run_command calls this
                // responder before it returns. The closure given to run_on_main runs later and so
                // holds its own copy.
                run_command(application, Command::ChipCatalog, request, [&application, &shared](Reply reply) {
                    application.run_on_main(
                        [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
                });
            }).detach();
        } catch (const std::system_error& error) {
            // Out of threads: an answer now, as when korvo cannot be run.
            (*shared)(std::unexpected(i18n::translate(
                "chips.runFailed", {{"program", tools::korvo_command(application).program},
                                    {"error", platform::os_error_text(error.code().value())}})));
        }
        // Also true after a failed thread start, since the page has been answered by then.
        return true;
    }
    run_command(application, *command, request, responder);
    return true;
}

} // namespace korvo_studio_lib
