#pragma once

// Our own small webview application framework: one GTK window with a WebKit view that shows the
// embedded page on a private scheme, a request channel from the page to named commands (with a
// per-launch key and an origin check), channels and events back to the page, native menus and
// dialogs, and restart. This header names no GTK type, so the program's wiring stays toolkit-free.

#include "lib/application.h"
#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "lib/state_registry.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvo_studio_shell {

inline constexpr std::string_view scheme = "korvo-studio";
inline constexpr std::string_view app_origin = "korvo-studio://localhost";
// The page's standing request for the next batch of channel messages and events.
inline constexpr std::string_view delivery_request = "__deliver";

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url; // an embedded asset's path, e.g. "index.html"
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// What the application is made of, built before it runs.
struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    WindowConfig window;
    // Built-in "plugin:" commands the window may call.
    std::vector<std::string> capabilities;
};

using SetupHook =
    std::function<std::expected<void, std::string>(korvo_studio_lib::Application&, korvo_studio_lib::MenuFacility&)>;
using MenuHandler = std::function<void(korvo_studio_lib::Application&, std::string_view id)>;
using InvokeHandler = std::function<bool(korvo_studio_lib::Application&, korvo_studio_lib::Request,
                                         korvo_studio_lib::Responder)>;
// Sees the name of every command the page sends, built-in ones too, before it runs.
using RequestObserver = std::function<void(std::string_view name)>;

// Keeps the process's arguments and environment as it started, for a restart.
void remember_process(int argc, char** argv, char** environment);
bool automation_enabled();
// Adjusts WebKit's environment before it starts: without automation it must not open its
// inspector's TCP port, and the page renders with shared-memory buffers unless the user chose
// otherwise.
void prepare_environment();

class Builder {
public:
    // Draws the per-launch request key from the operating system's random source.
    Builder();
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Builder& register_dialogs();
    Builder& set_setup(SetupHook hook);
    Builder& add_menu_handler(MenuHandler handler);
    Builder& set_invoke_handler(InvokeHandler handler);
    // For measurements from outside (the benchmarks' harness).
    Builder& set_request_observer(RequestObserver observer);
    template <typename T> Builder& manage(const char* name)
    {
        states().manage<T>(std::make_unique<T>(), name);
        return *this;
    }
    korvo_studio_lib::StateRegistry& states();

    // Runs the event loop until the window closes.
    std::expected<void, std::string> run(Context context);

    struct Shell;

private:
    std::unique_ptr<Shell> shell_;
};

// The default capability table: every built-in command the page uses.
std::vector<std::string> default_capabilities();

} // namespace korvo_studio_shell
