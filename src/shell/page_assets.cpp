// The page's files, served from the executable on the private scheme.

#include "shell/shell.h"
#include "shell/assets.h"

namespace korvo_studio_shell {

namespace {

// Page files at least this large are decompressed off the main thread.
constexpr std::size_t large_asset = 64 * 1024;

} // namespace

void Builder::Shell::serve_asset(WebKitURISchemeRequest* request, std::string_view route)
{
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

} // namespace korvo_studio_shell
