#include "shell/webview_app.h"

#include "lib/directories.h"
#include "lib/restart.h"
#include "platform/child_process.h"
#include "platform/json.h"
#include "shell/assets.h"
#include "shell/delivery_queue.h"
#include "shell/request_check.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

namespace {

// Page files at least this large are decompressed off the main thread.
constexpr std::size_t large_asset = 64 * 1024;

std::vector<std::string> process_arguments;
std::vector<std::string> process_environment;

std::string random_key()
{
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "cannot draw the request key: %s\n", std::strerror(errno));
            std::abort();
        }
        filled += static_cast<std::size_t>(count);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char byte : bytes) {
        key += digits[byte >> 4];
        key += digits[byte & 15];
    }
    return key;
}

// Runs work on the main loop; safe from any thread.
void invoke_on_main(std::function<void()> work)
{
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& modifiers)
{
    modifiers = static_cast<GdkModifierType>(0);
    std::string_view rest = text;
    while (true) {
        auto plus = rest.find('+', 1);
        if (plus == std::string_view::npos)
            break;
        auto modifier = rest.substr(0, plus);
        if (modifier == "CmdOrCtrl" || modifier == "Ctrl" || modifier == "CommandOrControl")
            modifiers = static_cast<GdkModifierType>(modifiers | GDK_CONTROL_MASK);
        else if (modifier == "Shift")
            modifiers = static_cast<GdkModifierType>(modifiers | GDK_SHIFT_MASK);
        else if (modifier == "Alt")
            modifiers = static_cast<GdkModifierType>(modifiers | GDK_MOD1_MASK);
        else
            return false;
        rest.remove_prefix(plus + 1);
    }
    if (rest == ",")
        key = GDK_KEY_comma;
    else if (rest.size() == 1)
        key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(rest[0]))));
    else
        key = gdk_keyval_from_name(std::string(rest).c_str());
    return key != 0 && key != GDK_KEY_VoidSymbol;
}

} // namespace

void remember_process(int argc, char** argv, char** environment)
{
    process_arguments.assign(argv, argv + argc);
    process_environment.clear();
    for (char** entry = environment; entry && *entry; ++entry)
        process_environment.emplace_back(*entry);
}

bool automation_enabled()
{
    const char* value = std::getenv("KORVO_STUDIO_AUTOMATION");
    return value && std::string_view(value) == "1";
}

namespace {

bool has_gpu_render_node()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().starts_with("renderD"))
            return true;
    return false;
}

} // namespace

void prepare_environment()
{
    namespace platform = korvo_studio_lib::platform;
    // These settings are the engine's and the toolkit's: the tools the program starts (korvo,
    // probe-rs, the language server) get the user's environment instead.
    // A page that allocates all day (a board streaming into the serial monitor) can leave
    // JavaScriptCore doing young-generation collections only: what outlived one of them is then
    // never reclaimed and the web process grew by about 1 GB an hour, all of it garbage. Full
    // collections keep its heap at what the page holds. A value the user set is kept.
    platform::set_own_env_default("JSC_useGenerationalGC", "0");
    if (!automation_enabled()) {
        platform::unset_own_env("WEBKIT_INSPECTOR_SERVER");
        platform::unset_own_env("WEBKIT_INSPECTOR_HTTP_SERVER");
        // The DMA-BUF renderer costs the web process about 90 MB more than the shared-memory one,
        // and the page does not need it. Setting the variable to 0 brings it back. Automation keeps
        // it: WebDriver screenshots of the workbench never finish without it.
        platform::set_own_env_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    }
    const char* dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    bool dmabuf_renderer = !dmabuf || std::string_view(dmabuf) == "0";
    // Without a GPU the DMA-BUF renderer paints with Skia on Mesa's software GL, whose painting and
    // compositor threads crash the web process now and then; Skia's own CPU painting is the path
    // WebKit keeps for such machines.
    if (dmabuf_renderer && !has_gpu_render_node())
        platform::set_own_env_default("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    if (automation_enabled())
        return;
    // Without that renderer the shell draws no OpenGL of its own on X11, and GDK's probe for it
    // loads the GL driver, a tenth of a second at start. Wayland is left as it is.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* backend = std::getenv("GDK_BACKEND");
    bool x11 = (backend && std::string_view(backend) == "x11") || !wayland || !*wayland;
    if (!dmabuf_renderer && x11)
        platform::set_own_env_default("GDK_GL", "disable");
}

std::vector<std::string> default_capabilities()
{
    std::vector<std::string> list = {"plugin:dialog|open",   "plugin:dialog|save",    "plugin:dialog|message",
                                     "plugin:window|set_title", "plugin:path|home_dir", "plugin:event|listen",
                                     "plugin:event|unlisten", "plugin:channel|ack"};
    if (automation_enabled())
        list.push_back("plugin:automation|answer_dialog");
    return list;
}

struct Builder::Shell : korvo_studio_lib::Application, korvo_studio_lib::MenuFacility {
    std::string key = random_key();
    bool automation = automation_enabled();
    bool dialogs_registered = false;
    korvo_studio_lib::StateRegistry registry;
    SetupHook setup;
    std::vector<MenuHandler> menu_handlers;
    InvokeHandler invoke;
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

    // --- Application ---------------------------------------------------------------------------
    std::expected<std::filesystem::path, std::string> config_dir() const override
    {
        return korvo_studio_lib::resolve_config_dir();
    }
    std::expected<std::filesystem::path, std::string> resource_dir() const override
    {
        auto executable = executable_path();
        if (!executable)
            return std::unexpected(executable.error());
        return korvo_studio_lib::resolve_resource_dir(*executable);
    }
    std::expected<std::filesystem::path, std::string> executable_path() const override
    {
        return korvo_studio_lib::resolve_executable_path();
    }
    korvo_studio_lib::StateRegistry& states() override { return registry; }
    void emit(std::string_view event, const Json& payload) override
    {
        auto found = listeners.find(std::string(event));
        if (found == listeners.end() || !queue)
            return;
        for (auto listener : found->second)
            queue->push_event(event, listener, payload);
    }
    void run_on_main(std::function<void()> work) override { invoke_on_main(std::move(work)); }
    [[noreturn]] void restart() override
    {
        std::fflush(stdout);
        std::fflush(stderr);
        auto executable = executable_path();
        auto plan = korvo_studio_lib::restart_plan(executable ? executable->string() : process_arguments.at(0),
                                                   process_arguments, process_environment);
        if (!korvo_studio_lib::spawn_detached(plan))
            std::fprintf(stderr, "cannot restart %s\n", plan.program.c_str());
        ::_exit(0);
    }

    // --- MenuFacility --------------------------------------------------------------------------
    std::expected<void, std::string> install(const std::vector<Submenu>& menu_bar) override
    {
        GtkWidget* bar = gtk_menu_bar_new();
        for (const auto& submenu : menu_bar) {
            GtkWidget* top = gtk_menu_item_new_with_label(submenu.label.c_str());
            GtkWidget* menu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
            for (const auto& item : submenu.items) {
                GtkWidget* widget = nullptr;
                switch (item.kind) {
                case MenuItem::Kind::Separator:
                    widget = gtk_separator_menu_item_new();
                    break;
                case MenuItem::Kind::Custom: {
                    widget = gtk_menu_item_new_with_label(item.label.c_str());
                    guint key = 0;
                    GdkModifierType modifiers;
                    if (!item.accelerator.empty()) {
                        if (!parse_accelerator(item.accelerator, key, modifiers))
                            return std::unexpected("invalid accelerator " + item.accelerator);
                        gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers,
                                                   GTK_ACCEL_VISIBLE);
                    }
                    g_object_set_data_full(G_OBJECT(widget), "korvo-menu-id", g_strdup(item.id.c_str()), g_free);
                    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* source, gpointer data) {
                                         auto* shell = static_cast<Shell*>(data);
                                         const char* id =
                                             static_cast<const char*>(g_object_get_data(G_OBJECT(source), "korvo-menu-id"));
                                         for (auto& handler : shell->menu_handlers)
                                             handler(*shell, id);
                                     }),
                                     this);
                    break;
                }
                case MenuItem::Kind::Standard: {
                    widget = gtk_menu_item_new_with_label(item.label.c_str());
                    // The clipboard items only show their keys; the keys themselves go to the page.
                    guint hint = 0;
                    switch (item.standard) {
                    case StandardItem::Cut: hint = GDK_KEY_x; break;
                    case StandardItem::Copy: hint = GDK_KEY_c; break;
                    case StandardItem::Paste: hint = GDK_KEY_v; break;
                    case StandardItem::SelectAll: hint = GDK_KEY_a; break;
                    default: gtk_widget_set_sensitive(widget, FALSE); break;
                    }
                    if (hint)
                        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), hint,
                                                  GDK_CONTROL_MASK);
                    break;
                }
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
            }
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
            gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        }
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(box), bar, 0);
        return {};
    }

    // --- window and view -----------------------------------------------------------------------
    void create_window()
    {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(window, context.window.label.c_str());
        gtk_window_set_title(GTK_WINDOW(window), context.window.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
        GdkGeometry geometry{};
        geometry.min_width = context.window.min_width;
        geometry.min_height = context.window.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        accelerators = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* shell = static_cast<Shell*>(data);
                             if (shell->queue)
                                 shell->queue->detach();
                             shell->view = nullptr;
                             gtk_main_quit();
                         }),
                         this);

        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), box);

        web_context = webkit_web_context_get_default();
        webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
        auto* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
        webkit_web_context_register_uri_scheme(
            web_context, std::string(scheme).c_str(),
            +[](WebKitURISchemeRequest* request, gpointer data) { static_cast<Shell*>(data)->handle(request); }, this,
            nullptr);
        if (automation) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started",
                             G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                                 auto* shell = static_cast<Shell*>(data);
                                 auto* info = webkit_application_info_new();
                                 webkit_application_info_set_name(info, "korvo-studio");
                                 webkit_application_info_set_version(info, 0, 0, 2);
                                 webkit_automation_session_set_application_info(session, info);
                                 webkit_application_info_unref(info);
                                 g_signal_connect(session, "create-web-view",
                                                  G_CALLBACK(+[](WebKitAutomationSession*, gpointer inner) {
                                                      return static_cast<Shell*>(inner)->view;
                                                  }),
                                                  shell);
                             }),
                             this);
        }

        auto* content = webkit_user_content_manager_new();
        std::string script = "Object.defineProperty(window,'__KORVO_IPC__',{value:Object.freeze({key:'" + key +
                             "',scheme:'" + std::string(scheme) +
                             "'}),writable:false,configurable:false,enumerable:false});";
        auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
        g_object_unref(content);
        queue = std::make_shared<DeliveryQueue>([](std::function<void()> work) {
            auto* heap = new std::function<void()>(std::move(work));
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) {
                    (*static_cast<std::function<void()>*>(data))();
                    return G_SOURCE_REMOVE;
                },
                heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        });

        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             auto* shell = static_cast<Shell*>(data);
                             // A new document has no listeners until it asks again, and no channels
                             // (a load that fails before it commits leaves the old document in place).
                             if (event == WEBKIT_LOAD_STARTED)
                                 shell->listeners.clear();
                             else if (event == WEBKIT_LOAD_COMMITTED)
                                 shell->queue->new_document();
                         }),
                         this);
        // A page that is gone asks for nothing more: what its activities still send would pile
        // up here until the window closes.
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                             auto* shell = static_cast<Shell*>(data);
                             shell->listeners.clear();
                             shell->queue->new_document();
                         }),
                         this);
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                             auto* shell = static_cast<Shell*>(data);
                             if (shell->window)
                                 gtk_widget_destroy(shell->window);
                         }),
                         this);
        gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);

        std::string url = std::string(app_origin) + "/" + context.window.url;
        webkit_web_view_load_uri(view, url.c_str());
    }

    static bool is_app_uri(const char* uri)
    {
        if (!uri)
            return false;
        std::string_view text(uri);
        std::string origin = std::string(app_origin) + "/";
        return text.starts_with(origin) || text == app_origin || text == "about:blank" || text == "about:srcdoc";
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer)
    {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = webkit_navigation_action_get_request(action);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_app_uri(webkit_uri_request_get_uri(request))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // Keeps editing entries, drops the ones that would navigate the app away (and lose edits).
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer)
    {
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* node = items; node; node = node->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
            switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
            case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
            case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
            case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
            case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
                break;
            default:
                webkit_context_menu_remove(menu, item);
            }
        }
        g_list_free(items);
        // Nothing left worth a menu of its own.
        return webkit_context_menu_get_n_items(menu) == 0;
    }

    // --- requests --------------------------------------------------------------------------------
    static void finish(WebKitURISchemeRequest* request, int status, const char* result, std::string body,
                       const char* mime_type, bool cache_forever = false)
    {
        // The stream takes the body itself: a copy of the editor's script is 4 MB more at start.
        auto* owned = new std::string(std::move(body));
        auto* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                 [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
        auto size = static_cast<gint64>(owned->size());
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        auto* response = webkit_uri_scheme_response_new(stream, size);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, mime_type);
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (result) {
            soup_message_headers_append(headers, "Korvo-Result", result);
            soup_message_headers_append(headers, "Cache-Control", "no-store");
        } else if (cache_forever) {
            // Built files carry their content hash in the name; the module preload's copy must be
            // the one the import uses, not a second fetch.
            soup_message_headers_append(headers, "Cache-Control", "max-age=31536000, immutable");
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    static void reply(WebKitURISchemeRequest* request, const Reply& value)
    {
        if (value)
            finish(request, 200, "ok", value->dump(-1, ' ', false, Json::error_handler_t::replace),
                   "application/json");
        else
            finish(request, 200, "error", Json(value.error()).dump(-1, ' ', false, Json::error_handler_t::replace),
                   "application/json");
    }

    void handle(WebKitURISchemeRequest* request)
    {
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        std::string expected_prefix = std::string(app_origin) + "/";
        if (!uri.starts_with(expected_prefix) || !path) {
            finish(request, 404, nullptr, "not found", "text/plain");
            return;
        }
        std::string_view route = path;
        if (method && std::string_view(method) == "POST" && route.starts_with("/ipc/")) {
            handle_ipc(request, route.substr(5));
            return;
        }
        if (route == "/")
            route = "/index.html";
        const auto* asset = find_asset(route);
        if (!asset) {
            finish(request, 404, nullptr, "not found", "text/plain");
            return;
        }
        bool cache = route.starts_with("/assets/");
        if (asset->size < large_asset) {
            finish(request, 200, nullptr, decompress(*asset), asset->mime_type, cache);
            return;
        }
        // Decompressing the editor's script takes tens of milliseconds; meanwhile this thread answers
        // the requests the first render waits for.
        struct Job {
            WebKitURISchemeRequest* request;
            const EmbeddedAsset* asset;
            bool cache;
            std::string body;
        };
        auto* task = g_task_new(nullptr, nullptr,
                                [](GObject*, GAsyncResult* result, gpointer) {
                                    auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
                                    finish(job->request, 200, nullptr, std::move(job->body), job->asset->mime_type,
                                           job->cache);
                                },
                                nullptr);
        g_task_set_task_data(task, new Job{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), asset, cache, {}},
                             [](gpointer data) {
                                 auto* job = static_cast<Job*>(data);
                                 g_object_unref(job->request);
                                 delete job;
                             });
        g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
            auto* job = static_cast<Job*>(data);
            job->body = decompress(*job->asset);
            g_task_return_boolean(running, TRUE);
        });
        g_object_unref(task);
    }

    void handle_ipc(WebKitURISchemeRequest* request, std::string_view encoded_name)
    {
        // Refused before any work: a missing or wrong key, or an Origin that is not the app's own.
        // Same-origin requests carry no Origin at all.
        auto* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* given_key = headers ? soup_message_headers_get_one(headers, "Korvo-Key") : nullptr;
        const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        auto optional_text = [](const char* text) {
            return text ? std::optional<std::string_view>(text) : std::nullopt;
        };
        if (!request_allowed(optional_text(given_key), optional_text(origin), key, app_origin)) {
            finish(request, 403, "error", Json("request refused").dump(), "application/json");
            return;
        }
        char* decoded = g_uri_unescape_string(std::string(encoded_name).c_str(), nullptr);
        if (!decoded) {
            reply(request, std::unexpected("invalid command name"));
            return;
        }
        std::string name = decoded;
        g_free(decoded);
        if (name == delivery_request) {
            if (queue) {
                std::shared_ptr<WebKitURISchemeRequest> kept(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                             [](WebKitURISchemeRequest* r) { g_object_unref(r); });
                queue->wait([kept](std::string items) {
                    finish(kept.get(), 200, "ok", std::move(items), "application/json");
                });
            } else
                reply(request, Json::array());
            return;
        }

        std::string body;
        if (auto* stream = webkit_uri_scheme_request_get_http_body(request)) {
            char buffer[65536];
            gssize count;
            while ((count = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0)
                body.append(buffer, static_cast<std::size_t>(count));
            g_object_unref(stream);
        }
        const char* content_type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
        korvo_studio_lib::InvokeBody arguments;
        if (content_type && std::string_view(content_type).starts_with("application/octet-stream")) {
            arguments = std::vector<std::uint8_t>(body.begin(), body.end());
        } else {
            auto parsed = json::parse(body.empty() ? std::string_view("{}") : std::string_view(body),
                                      json::Positions::Drop);
            if (!parsed) {
                reply(request, std::unexpected("invalid request body: " + parsed.error()));
                return;
            }
            arguments = std::move(*parsed);
        }

        dispatch(name, std::move(arguments), scheme_answer(request));
    }

    // Answers a request of the private scheme; the request is kept until then.
    static Answer scheme_answer(WebKitURISchemeRequest* request)
    {
        std::shared_ptr<WebKitURISchemeRequest> kept(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                     [](WebKitURISchemeRequest* r) { g_object_unref(r); });
        return [kept](const Reply& value) { reply(kept.get(), value); };
    }

    // Runs one command: a built-in one here, any other through the dispatcher. The answer is
    // called once, on the main thread (restart_app never answers).
    void dispatch(const std::string& name, korvo_studio_lib::InvokeBody arguments, Answer answer)
    {
        if (name.starts_with("plugin:")) {
            handle_plugin(answer, name, std::get_if<json::Value>(&arguments));
            return;
        }
        auto main_thread = std::this_thread::get_id();
        Responder responder = [answer, main_thread](Reply value) {
            if (std::this_thread::get_id() == main_thread) {
                answer(value);
                return;
            }
            invoke_on_main([answer, value = std::move(value)] { answer(value); });
        };
        std::weak_ptr<DeliveryQueue> weak_queue = queue;
        Request call{name, std::move(arguments), [weak_queue](std::uint32_t id) -> Channel {
                         if (auto target = weak_queue.lock())
                             return target->channel(id);
                         return nullptr;
                     }};
        bool handled = invoke && invoke(*this, std::move(call), responder);
        if (!handled)
            answer(std::unexpected(korvo_studio_lib::command_not_found(name)));
    }

    // --- built-in commands -------------------------------------------------------------------------
    void handle_plugin(const Answer& answer, const std::string& name, const json::Value* arguments)
    {
        if (!capabilities.contains(name)) {
            answer(std::unexpected(korvo_studio_lib::command_not_found(name)));
            return;
        }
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
            answer(Json(id));
        } else if (name == "plugin:event|unlisten") {
            if (args.contains("event") && args["event"].is_string() && is_listener_id(args, "id")) {
                auto found = listeners.find(args["event"].get<std::string>());
                if (found != listeners.end())
                    found->second.erase(args["id"].get<std::uint64_t>());
            }
            answer(Json(nullptr));
        } else if (name == "plugin:channel|ack") {
            if (!is_listener_id(args, "channel") || args["channel"].get<std::int64_t>() > UINT32_MAX ||
                !is_listener_id(args, "total")) {
                answer(std::unexpected("invalid args for command `ack`"));
                return;
            }
            if (queue)
                queue->acknowledge(args["channel"].get<std::uint32_t>(), args["total"].get<std::uint64_t>());
            answer(Json(nullptr));
        } else if (name == "plugin:automation|answer_dialog") {
            dialog_answers.push_back(args.contains("answer") ? args["answer"] : Json(nullptr));
            answer(Json(nullptr));
        } else if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
            if (take_dialog_answer(answer))
                return;
            show_file_dialog(answer, args, name == "plugin:dialog|save");
        } else if (name == "plugin:dialog|message") {
            if (take_dialog_answer(answer))
                return;
            show_message_dialog(answer, args);
        }
    }

    bool take_dialog_answer(const Answer& answer)
    {
        if (!automation || dialog_answers.empty())
            return false;
        Json given = std::move(dialog_answers.front());
        dialog_answers.pop_front();
        answer(given);
        return true;
    }

    static bool is_listener_id(const Json& args, const char* name)
    {
        return args.contains(name) && args[name].is_number_integer() && args[name].get<std::int64_t>() >= 0;
    }

    static std::string text_arg(const Json& args, const char* name)
    {
        if (args.contains(name) && args[name].is_string())
            return args[name].get<std::string>();
        return {};
    }

    void show_file_dialog(const Answer& answer, const Json& args, bool save)
    {
        bool directory = args.value("directory", false) == true;
        bool multiple = !save && args.value("multiple", false) == true;
        GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = text_arg(args, "title");
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), GTK_WINDOW(window),
                                                        action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (save)
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (args.contains("filters") && args["filters"].is_array()) {
            for (const auto& entry : args["filters"]) {
                if (!entry.is_object())
                    continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, text_arg(entry, "name").c_str());
                if (entry.contains("extensions") && entry["extensions"].is_array())
                    for (const auto& extension : entry["extensions"])
                        if (extension.is_string())
                            gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
                gtk_file_chooser_add_filter(chooser, filter);
            }
        }
        if (std::string path = text_arg(args, "defaultPath"); !path.empty()) {
            std::error_code error;
            if (std::filesystem::is_directory(path, error)) {
                gtk_file_chooser_set_current_folder(chooser, path.c_str());
            } else {
                std::filesystem::path file(path);
                if (file.has_parent_path())
                    gtk_file_chooser_set_current_folder(chooser, file.parent_path().c_str());
                if (save)
                    gtk_file_chooser_set_current_name(chooser, file.filename().c_str());
                else
                    gtk_file_chooser_set_filename(chooser, path.c_str());
            }
        }
        g_object_set_data(G_OBJECT(dialog), "korvo-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* source, gint response, gpointer data) {
                             std::unique_ptr<Answer> pending(static_cast<Answer*>(data));
                             auto* chooser = GTK_FILE_CHOOSER(source);
                             bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(source), "korvo-multiple")) != 0;
                             Json answer = nullptr;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 if (many) {
                                     answer = Json::array();
                                     GSList* names = gtk_file_chooser_get_filenames(chooser);
                                     for (GSList* node = names; node; node = node->next) {
                                         answer.push_back(static_cast<char*>(node->data));
                                         g_free(node->data);
                                     }
                                     g_slist_free(names);
                                 } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
                                     answer = file;
                                     g_free(file);
                                 }
                             }
                             gtk_widget_destroy(GTK_WIDGET(source));
                             (*pending)(answer);
                         }),
                         new Answer(answer));
        gtk_widget_show(dialog);
    }

    void show_message_dialog(const Answer& answer, const Json& args)
    {
        std::string kind = text_arg(args, "kind");
        GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
        std::string cancel = text_arg(args, "cancelLabel");
        std::string ok = text_arg(args, "okLabel");
        if (!cancel.empty() && kind.empty())
            type = GTK_MESSAGE_QUESTION;
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                                   text_arg(args, "message").c_str());
        if (std::string title = text_arg(args, "title"); !title.empty())
            gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        if (!cancel.empty())
            gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "OK" : ok.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* source, gint response, gpointer data) {
                             std::unique_ptr<Answer> pending(static_cast<Answer*>(data));
                             gtk_widget_destroy(GTK_WIDGET(source));
                             (*pending)(Json(response == GTK_RESPONSE_OK));
                         }),
                         new Answer(answer));
        gtk_widget_show(dialog);
    }
};

Builder::Builder() : shell_(std::make_unique<Shell>()) {}
Builder::~Builder() = default;

Builder& Builder::register_dialogs()
{
    shell_->dialogs_registered = true;
    return *this;
}

Builder& Builder::set_setup(SetupHook hook)
{
    shell_->setup = std::move(hook);
    return *this;
}

Builder& Builder::add_menu_handler(MenuHandler handler)
{
    shell_->menu_handlers.push_back(std::move(handler));
    return *this;
}

Builder& Builder::set_invoke_handler(InvokeHandler handler)
{
    shell_->invoke = std::move(handler);
    return *this;
}

korvo_studio_lib::StateRegistry& Builder::states()
{
    return shell_->registry;
}

std::expected<void, std::string> Builder::run(Context context)
{
    auto& shell = *shell_;
    shell.context = std::move(context);
    for (auto& capability : shell.context.capabilities)
        if (shell.dialogs_registered || !capability.starts_with("plugin:dialog|"))
            shell.capabilities.insert(capability);
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("cannot open a display");
    g_set_prgname("korvo-studio");
    g_set_application_name(shell.context.product_name.c_str());

    shell.create_window();
    if (shell.setup) {
        if (auto result = shell.setup(shell, shell); !result) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         result.error().c_str());
            std::abort();
        }
    }
    gtk_widget_show_all(shell.window);
    gtk_widget_grab_focus(GTK_WIDGET(shell.view));
    gtk_main();
    return {};
}

} // namespace korvo_studio_shell
