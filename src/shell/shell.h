#pragma once

// The shell's state, shared by the files that each hold one of its concerns: webview_app.cpp (the
// window, the view and the application's services), environment.cpp (the engine's environment and
// restart), menu.cpp, dialogs.cpp, page_assets.cpp, requests.cpp (the private scheme and its check)
// and builtin_commands.cpp. Only the shell includes it.

#include "platform/json.h"
#include "shell/delivery_queue.h"
#include "shell/webview_app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvo_studio_shell {

using korvo_studio_lib::Channel;
using korvo_studio_lib::EventSink;
using korvo_studio_lib::Json;
using korvo_studio_lib::MenuItem;
using korvo_studio_lib::Reply;
using korvo_studio_lib::Request;
using korvo_studio_lib::Responder;
using korvo_studio_lib::StandardItem;
using korvo_studio_lib::Submenu;
namespace json = korvo_studio_lib::platform::json;

// Answers one request exactly once.
using Answer = std::function<void(const Reply&)>;

// The per-launch request key, from the operating system's random source.
std::string random_key();
void invoke_on_main(std::function<void()> work);

struct Builder::Shell : korvo_studio_lib::Application, korvo_studio_lib::MenuFacility {
    std::string key = random_key();
    bool automation = automation_enabled();
    bool dialogs_registered = false;
    korvo_studio_lib::StateRegistry registry;
    SetupHook setup;
    std::vector<MenuHandler> menu_handlers;
    InvokeHandler invoke;
    RequestObserver observe;
    Context context;
    std::set<std::string> capabilities;

    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::shared_ptr<DeliveryQueue> queue;
    // event name -> listener ids of the page
    std::map<std::string, std::set<std::uint64_t>> listeners;
    // Answers the end-to-end tests gave for the next native dialogs (automation only).
    std::deque<Json> dialog_answers;
    std::vector<std::string> menu_ids; // kept alive for the activate callbacks

    // --- Application (webview_app.cpp, restart in environment.cpp) ------------------------------
    std::expected<std::filesystem::path, std::string> config_dir() const override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    std::expected<std::filesystem::path, std::string> executable_path() const override;
    korvo_studio_lib::StateRegistry& states() override { return registry; }
    void emit(std::string_view event, const Json& payload) override;
    void run_on_main(std::function<void()> work) override { invoke_on_main(std::move(work)); }
    [[noreturn]] void restart() override;

    // --- MenuFacility (menu.cpp) ------------------------------------------------------------------
    std::expected<void, std::string> install(const std::vector<Submenu>& menu_bar) override;

    // --- window and view (webview_app.cpp) --------------------------------------------------------
    void create_window();
    static bool is_app_uri(const char* uri);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);

    // --- requests (requests.cpp; the page's files in page_assets.cpp) ------------------------------
    static void finish(WebKitURISchemeRequest* request, int status, const char* result, std::string body,
                       const char* mime_type, bool cache_forever = false);
    static void reply(WebKitURISchemeRequest* request, const Reply& value);
    void handle(WebKitURISchemeRequest* request);
    void serve_asset(WebKitURISchemeRequest* request, std::string_view route);
    void handle_ipc(WebKitURISchemeRequest* request, std::string_view encoded_name);
    static Answer scheme_answer(WebKitURISchemeRequest* request);
    void dispatch(const std::string& name, korvo_studio_lib::InvokeBody arguments, Answer answer);

    // --- built-in commands (builtin_commands.cpp; the dialogs in dialogs.cpp) -----------------------
    void handle_plugin(const Answer& answer, const std::string& name, const json::Value* arguments);
    static bool is_listener_id(const Json& args, const char* name);
    bool take_dialog_answer(const Answer& answer);
    static std::string text_arg(const Json& args, const char* name);
    void show_file_dialog(const Answer& answer, const Json& args, bool save);
    void show_message_dialog(const Answer& answer, const Json& args);
};

} // namespace korvo_studio_shell
