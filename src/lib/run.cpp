/*
 * Assembles the application and runs its event loop to the end. run() sets up the builder's hooks,
 * registers the managed states, builds the context on a separate thread and starts the loop, then
 * ends the remaining activities. Requests and menu events reach the library through the small
 * lambdas given to the builder.
 */
#include "lib/run.h"

#include "lib/dispatcher.h"
#include "lib/managed_states.h"
#include "lib/setup.h"
#include "shell/webview_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace korvo_studio_lib {

namespace {

korvo_studio_shell::Context build_context()
{
    korvo_studio_shell::Context context;
    context.product_name = "Korvo Studio";
    context.version = "0.0.2";
    // Same text as application_identifier in lib/directories.h, which names the configuration
    // folder. They are separate literals, so changing one does not change the other.
    context.identifier = "dev.korvo.studio";
    context.window = {"main", "Korvo Studio", "index.html", 1280, 800, 900, 560};
    context.capabilities = korvo_studio_shell::default_capabilities();
    return context;
}

// Built on a thread of its own so its stack does not depend on the main thread's limit.
korvo_studio_shell::Context build_context_on_large_stack()
{
    // 8 times 1048576, or 8388608 bytes.
    constexpr std::size_t stack_size = 8u << 20;
    korvo_studio_shell::Context context;
    pthread_attr_t attributes;
    pthread_t thread;
    bool created = pthread_attr_init(&attributes) == 0 && pthread_attr_setstacksize(&attributes, stack_size) == 0 &&
                   pthread_create(
                       &thread, &attributes,
                       [](void* out) -> void* {
                           *static_cast<korvo_studio_shell::Context*>(out) = build_context();
                           return nullptr;
                       },
                       &context) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    // The thread writes into the local context above, so it must have finished before that is read
    // or returned.
    pthread_join(thread, nullptr);
    return context;
}

} // namespace

void run()
{
    korvo_studio_shell::Builder builder;
    builder.register_dialogs();
    builder.set_setup([](Application& application, MenuFacility& menus) { return setup(application, menus); });
    builder.add_menu_handler([](Application& application, std::string_view id) { on_menu_event(application, id); });
    // Done before the loop starts, because commands abort the process when they ask for an
    // unregistered state.
    register_managed_states(builder.states());
    auto context = build_context_on_large_stack();
    builder.set_invoke_handler([](Application& application, Request request, Responder responder) {
        return invoke_handler(application, std::move(request), std::move(responder));
    });
    if (auto result = builder.run(std::move(context)); !result) {
        std::fprintf(stderr, "error while running the application: %s\n", result.error().c_str());
        std::abort();
    }
    // The window is gone: what it started must not go on without it.
    end_activities(builder.states());
}

} // namespace korvo_studio_lib
