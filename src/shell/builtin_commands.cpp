// The built-in "plugin:" commands the shell serves itself, when the window's capabilities name them.

#include "shell/shell.h"
#include "lib/directories.h"

#include <cstdint>

namespace korvo_studio_shell {

// The commands a window may call by default. The one that supplies dialog answers is added only
// under automation, so otherwise handle_plugin turns it away as not found.
std::vector<std::string> default_capabilities()
{
    std::vector<std::string> list = {"plugin:dialog|open",   "plugin:dialog|save",    "plugin:dialog|message",
                                     "plugin:window|set_title", "plugin:path|home_dir", "plugin:event|listen",
                                     "plugin:event|unlisten", "plugin:channel|ack"};
    if (automation_enabled())
        list.push_back("plugin:automation|answer_dialog");
    return list;
}

void Builder::Shell::handle_plugin(const Answer& answer, const std::string& name, const json::Value* arguments)
{
    // A name outside the capabilities gets the same reply as an unknown command. A new command
    // therefore needs an entry there as well as a branch below that answers.
    if (!capabilities.contains(name)) {
        answer(std::unexpected(korvo_studio_lib::command_not_found(name)));
        return;
    }
    // Missing or non-object arguments become an empty object, so the branches can test members
    // without a null check.
    Json args = arguments && arguments->is_object() ? json::to_json(*arguments) : Json::object();
    if (name == "plugin:window|set_title") {
        if (!args.contains("title") || !args["title"].is_string()) {
            answer(std::unexpected("invalid args `title` for command `set_title`"));
            return;
        }
        gtk_window_set_title(GTK_WINDOW(window), args["title"].get<std::string>().c_str());
        answer(Json(nullptr));
    } else if (name == "plugin:path|home_dir") {
        auto home = korvo_studio_lib::resolve_home_dir();
        answer(home ? Reply(Json(home->string())) : Reply(std::unexpected(home.error())));
    } else if (name == "plugin:event|listen") {
        if (!args.contains("event") || !args["event"].is_string() || !is_listener_id(args, "handler")) {
            answer(std::unexpected("invalid args for command `listen`"));
            return;
        }
        auto id = args["handler"].get<std::uint64_t>();
        listeners[args["event"].get<std::string>()].insert(id);
        // The reply repeats the handler id, which is what unlisten expects as `id`.
        answer(Json(id));
    } else if (name == "plugin:event|unlisten") {
        if (args.contains("event") && args["event"].is_string() && is_listener_id(args, "id")) {
            // Looked up with find, as indexing would create an entry for an unknown event.
            // Removing something that is not registered still succeeds.
            auto found = listeners.find(args["event"].get<std::string>());
            if (found != listeners.end())
                found->second.erase(args["id"].get<std::uint64_t>());
        }
        answer(Json(nullptr));
    } else if (name == "plugin:channel|ack") {
        // The range is checked before the narrowing below: 4294967296 would otherwise become
        // channel 0.
        if (!is_listener_id(args, "channel") || args["channel"].get<std::int64_t>() > UINT32_MAX ||
            !is_listener_id(args, "total")) {
            answer(std::unexpected("invalid args for command `ack`"));
            return;
        }
        if (queue)
            queue->acknowledge(args["channel"].get<std::uint32_t>(), args["total"].get<std::uint64_t>());
        answer(Json(nullptr));
    } else if (name == "plugin:automation|answer_dialog") {
        // Answers queue up for later dialogs; a call without one queues null.
        dialog_answers.push_back(args.contains("answer") ? args["answer"] : Json(nullptr));
        answer(Json(nullptr));
    } else if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
        // A prepared answer takes the place of the dialog, so nothing is shown.
        if (take_dialog_answer(answer))
            return;
        show_file_dialog(answer, args, name == "plugin:dialog|save");
    } else if (name == "plugin:dialog|message") {
        if (take_dialog_answer(answer))
            return;
        show_message_dialog(answer, args);
    }
}

bool Builder::Shell::is_listener_id(const Json& args, const char* name)
{
    // Presence is tested first because a const object must not be indexed by a missing key.
    // Fractions and negative numbers fail, and so do values above the signed 64-bit range, which
    // turn negative in the conversion.
    return args.contains(name) && args[name].is_number_integer() && args[name].get<std::int64_t>() >= 0;
}

} // namespace korvo_studio_shell
