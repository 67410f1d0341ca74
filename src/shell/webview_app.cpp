// The builder, the window with its web view, and the services the application gives its commands.

#include "shell/webview_app.h"

#include "lib/directories.h"
#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>

namespace korvo_studio_shell {

namespace {

// A page that allocates all day (a board streaming into the serial monitor) left JavaScriptCore
// doing young-generation collections only once its opportunistic scheduler always found the page
// busy: the timers that start full collections never fired, and the web process grew by about 1 GB
// an hour of garbage. Without that scheduler full collections run on their timers again, and young
// ones stay cheap for the rest (forcing every collection to be full cost the editor's start and the
// serial stream a pause each time).
void keep_full_collections(WebKitSettings* settings)
{
    // The caller owns the returned list and the features in it are borrowed from it, so the
    // release has to wait until the loop is done.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        // An engine that has no feature of this name matches nothing here and keeps its defaults.
        if (std::string_view(webkit_feature_get_identifier(feature)) == "OpportunisticSweepingAndGarbageCollection")
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

} // namespace

// Runs work on the main loop; safe from any thread.
void invoke_on_main(std::function<void()> work)
{
    // GLib takes a plain function and one pointer, so the closure travels on the heap. The destroy
    // callback deletes it after the call.
    auto* heap = new std::function<void()>(std::move(work));
    // Called on the thread that already runs the main loop, this runs work at once, before
    // returning. From another thread it queues work for the loop.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Ends the source after one run; a "continue" value here would run the same work over
            // and over.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::expected<std::filesystem::path, std::string> Builder::Shell::config_dir() const
{
    return korvo_studio_lib::resolve_config_dir();
}

std::expected<std::filesystem::path, std::string> Builder::Shell::resource_dir() const
{
    // The resources are located from the executable's path, so a failure to find that path is
    // passed on as this call's own error.
    auto executable = executable_path();
    if (!executable)
        return std::unexpected(executable.error());
    return korvo_studio_lib::resolve_resource_dir(*executable);
}

std::expected<std::filesystem::path, std::string> Builder::Shell::executable_path() const
{
    return korvo_studio_lib::resolve_executable_path();
}

void Builder::Shell::emit(std::string_view event, const Json& payload)
{
    // The map is read without a lock, while the view's load handlers clear it on the main loop.
    auto found = listeners.find(std::string(event));
    // An event nobody listens for is dropped, not kept for a later listener. The queue is null
    // until create_window has made it.
    if (found == listeners.end() || !queue)
        return;
    // One entry goes out per listener id: with ids 3 and 7 registered, the same payload is pushed
    // twice, once for each.
    for (auto listener : found->second)
        queue->push_event(event, listener, payload);
}

// Builds from the outside in: window, engine context with the private scheme, then the view, its
// queue and signals, and last the load. The scheme and the injected script must be in place before
// the load that depends on them.
void Builder::Shell::create_window()
{
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, context.window.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), context.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
    // GTK reads just the fields the hint mask names, so the rest of the zeroed geometry sets no
    // limit.
    GdkGeometry geometry{};
    geometry.min_width = context.window.min_width;
    geometry.min_height = context.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
    // Closing the window is what ends run(), as gtk_main returns after the quit. The view is
    // destroyed with its window, so the pointer is cleared instead of left dangling. The queue is
    // tested because this handler is connected before the queue exists.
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

    // The default context belongs to WebKit and is not released here.
    web_context = webkit_web_context_get_default();
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    auto* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
    // The shell is passed as a raw pointer with no destroy callback, so it must outlive any
    // request the context can still deliver.
    webkit_web_context_register_uri_scheme(
        web_context, std::string(scheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) { static_cast<Shell*>(data)->handle(request); }, this,
        nullptr);
    // Automation needs three things to agree: the context allows it, the view is built as
    // controlled by it, and the session is given a view.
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
                             // A session that asks for a view gets the existing one, not a new
                             // window. The member is read when the signal fires, since it is still
                             // null at this point.
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer inner) {
                                                  return static_cast<Shell*>(inner)->view;
                                              }),
                                              shell);
                         }),
                         this);
    }

    auto* content = webkit_user_content_manager_new();
    // The page finds the key and scheme in a frozen object that its scripts can neither replace
    // nor reconfigure. Both values are pasted into single-quoted literals unescaped, so neither
    // may contain a quote or a backslash.
    std::string script = "Object.defineProperty(window,'__KORVO_IPC__',{value:Object.freeze({key:'" + key +
                         "',scheme:'" + std::string(scheme) +
                         "'}),writable:false,configurable:false,enumerable:false});";
    // Subframes do not get the object, and it exists before the page's own scripts run. No URL
    // list narrows the injection, so it relies on on_decide_policy to keep the top frame on the
    // application's pages.
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    auto* settings = webkit_settings_new();
    keep_full_collections(settings);
    // The context, the content manager and the automation flag can be set only at construction.
    // The view takes its own references, so the local ones are dropped right after.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    // Unlike invoke_on_main, an idle source waits for a later turn of the loop even when added on
    // the main thread, so the work never runs inside the call that scheduled it.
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
    // A script's window.close() arrives here; destroying the window then runs the destroy handler
    // above.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* shell = static_cast<Shell*>(data);
                         if (shell->window)
                             gtk_widget_destroy(shell->window);
                     }),
                     this);
    // Packed at the end and expanding, the view takes the height that other children of the box
    // leave, and stays below anything packed at the start later.
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);

    std::string url = std::string(app_origin) + "/" + context.window.url;
    webkit_web_view_load_uri(view, url.c_str());
}

bool Builder::Shell::is_app_uri(const char* uri)
{
    if (!uri)
        return false;
    std::string_view text(uri);
    std::string origin = std::string(app_origin) + "/";
    return text.starts_with(origin) || text == app_origin || text == "about:blank" || text == "about:srcdoc";
}

gboolean Builder::Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer)
{
    // Response decisions are of another class, so they must leave before the cast below. FALSE
    // hands them to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    // A new window is refused even for the application's own addresses. TRUE tells WebKit that the
    // decision has been made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_app_uri(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Keeps editing entries, drops the ones that would navigate the app away (and lose edits).
gboolean Builder::Shell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    // Removing an item changes the menu's own list, so the loop walks a shallow copy. The items
    // still belong to the menu, and freeing the copy releases just its nodes.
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
        // Separators and custom items report other actions and are removed here too.
        default:
            webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    // Nothing left worth a menu of its own.
    return webkit_context_menu_get_n_items(menu) == 0;
}

Builder::Builder() : shell_(std::make_unique<Shell>()) {}
// Defined here because the header merely declares Shell, and unique_ptr needs the complete type to
// delete it.
Builder::~Builder() = default;

Builder& Builder::register_dialogs()
{
    // run() reads this flag when it filters the capabilities, so setting it later has no effect.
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
    // Handlers add up, while a second call to one of the setters replaces the earlier value.
    shell_->menu_handlers.push_back(std::move(handler));
    return *this;
}

Builder& Builder::set_invoke_handler(InvokeHandler handler)
{
    shell_->invoke = std::move(handler);
    return *this;
}

Builder& Builder::set_request_observer(RequestObserver observer)
{
    shell_->observe = std::move(observer);
    return *this;
}

korvo_studio_lib::StateRegistry& Builder::states()
{
    // The same registry the running application returns from its own states(), so what is managed
    // before run() is there for the commands.
    return shell_->registry;
}

std::expected<void, std::string> Builder::run(Context context)
{
    auto& shell = *shell_;
    shell.context = std::move(context);
    // Without register_dialogs, a name that starts with "plugin:dialog|" is left out, even if the
    // context lists it. Duplicates collapse in the set.
    for (auto& capability : shell.context.capabilities)
        if (shell.dialogs_registered || !capability.starts_with("plugin:dialog|"))
            shell.capabilities.insert(capability);
    // Must succeed before the first widget is made; a failure goes back to the caller with no
    // window created.
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("cannot open a display");
    g_set_prgname("korvo-studio");
    g_set_application_name(shell.context.product_name.c_str());

    // The setup hook receives the shell both as application and as menu facility, so the window,
    // its box, the accelerators and the queue have to exist first.
    shell.create_window();
    if (shell.setup) {
        if (auto result = shell.setup(shell, shell); !result) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         result.error().c_str());
            // A failed setup ends the process here and is not returned; run()'s error result
            // covers the display alone.
            std::abort();
        }
    }
    // Shown after the hook, so widgets it added to the window appear as well.
    gtk_widget_show_all(shell.window);
    gtk_widget_grab_focus(GTK_WIDGET(shell.view));
    gtk_main();
    return {};
}

} // namespace korvo_studio_shell
