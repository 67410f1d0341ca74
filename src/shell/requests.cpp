// The private scheme: each request is checked (the per-launch key and the origin) before any work,
// routed to the page's files or to a command, and answered once.

#include "shell/shell.h"
#include "lib/dispatcher.h"
#include "shell/request_check.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace korvo_studio_shell {

// Draws 32 bytes from the kernel and writes them as 64 lowercase hex digits.
std::string random_key()
{
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // The kernel may deliver fewer bytes than asked for, or be interrupted by a signal, so the
        // loop continues from what is already filled.
        ssize_t count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "cannot draw the request key: %s\n", std::strerror(errno));
            // Without random bytes there is no key to check requests against, so the process ends
            // instead of going on.
            std::abort();
        }
        filled += static_cast<std::size_t>(count);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char byte : bytes) {
        // The high half comes first: 0xAF gives "a" from 10, then "f" from 15.
        key += digits[byte >> 4];
        key += digits[byte & 15];
    }
    return key;
}

// Sends the one response a request gets. Commands pass "ok" or "error" as result, which goes out
// in the Korvo-Result header; page files pass null and may ask to be cached. A result takes
// precedence over cache_forever.
void Builder::Shell::finish(WebKitURISchemeRequest* request, int status, const char* result, std::string body,
                            const char* mime_type, bool cache_forever)
{
    // The stream takes the body itself: a copy of the editor's script is 4 MB more at start.
    auto* owned = new std::string(std::move(body));
    auto* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    // Read while bytes is still held. After that the string lives only as long as the last
    // reference to bytes, which the stream keeps.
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
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// A failed command is still HTTP status 200: the page tells the two apart by the result header,
// and the error text arrives as a JSON string. Invalid UTF-8 is replaced, since dump would
// otherwise throw on it.
void Builder::Shell::reply(WebKitURISchemeRequest* request, const Reply& value)
{
    if (value)
        finish(request, 200, "ok", value->dump(-1, ' ', false, Json::error_handler_t::replace),
               "application/json");
    else
        finish(request, 200, "error", Json(value.error()).dump(-1, ' ', false, Json::error_handler_t::replace),
               "application/json");
}

void Builder::Shell::handle(WebKitURISchemeRequest* request)
{
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // The trailing slash makes the origin match as a whole, so a longer host name that merely
    // begins with the same text is not accepted.
    std::string expected_prefix = std::string(app_origin) + "/";
    if (!uri.starts_with(expected_prefix) || !path) {
        finish(request, 404, nullptr, "not found", "text/plain");
        return;
    }
    std::string_view route = path;
    // Any other method on "/ipc/" falls through to the page files. Dropping five characters turns
    // "/ipc/save" into "save".
    if (method && std::string_view(method) == "POST" && route.starts_with("/ipc/")) {
        handle_ipc(request, route.substr(5));
        return;
    }
    serve_asset(request, route);
}

void Builder::Shell::handle_ipc(WebKitURISchemeRequest* request, std::string_view encoded_name)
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
    // The name arrives percent-encoded, so "plugin%3Ax" becomes "plugin:x". GLib returns null for
    // a malformed escape, and otherwise a string that has to be freed here.
    char* decoded = g_uri_unescape_string(std::string(encoded_name).c_str(), nullptr);
    if (!decoded) {
        reply(request, std::unexpected("invalid command name"));
        return;
    }
    std::string name = decoded;
    g_free(decoded);
    // This request is not run as a command: it stays open until the queue has items or gives it
    // up. Its body is never read. Without a queue it is answered at once with an empty array.
    if (name == delivery_request) {
        if (queue) {
            // The extra reference keeps the request alive after this function returns. It sits in
            // a shared_ptr because std::function needs a callable that can be copied, and the last
            // copy releases it.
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
    // Matching only the start accepts a type followed by parameters. Such a body is passed on as
    // raw bytes; everything else must parse as JSON, where an empty body counts as an empty
    // object.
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
Answer Builder::Shell::scheme_answer(WebKitURISchemeRequest* request)
{
    std::shared_ptr<WebKitURISchemeRequest> kept(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                 [](WebKitURISchemeRequest* r) { g_object_unref(r); });
    return [kept](const Reply& value) { reply(kept.get(), value); };
}

// Runs one command: a built-in one here, any other through the dispatcher. The answer is
// called once, on the main thread (restart_app never answers).
void Builder::Shell::dispatch(const std::string& name, korvo_studio_lib::InvokeBody arguments, Answer answer)
{
    if (observe)
        observe(name);
    if (name.starts_with("plugin:")) {
        // The pointer is null when the body came as raw bytes, so the built-in commands have to
        // allow for having no JSON arguments.
        handle_plugin(answer, name, std::get_if<json::Value>(&arguments));
        return;
    }
    // Taken here because dispatch runs on the main thread. A responder called on this thread
    // answers directly; from any other thread the answer is handed over to the main one, where the
    // request may be finished.
    auto main_thread = std::this_thread::get_id();
    Responder responder = [answer, main_thread](Reply value) {
        if (std::this_thread::get_id() == main_thread) {
            answer(value);
            return;
        }
        invoke_on_main([answer, value = std::move(value)] { answer(value); });
    };
    // A command still running must not keep the queue alive. Once the queue is gone, opening a
    // channel gives null.
    std::weak_ptr<DeliveryQueue> weak_queue = queue;
    Request call{name, std::move(arguments), [weak_queue](std::uint32_t id) -> Channel {
                     if (auto target = weak_queue.lock())
                         return target->channel(id);
                     return nullptr;
                 }};
    // False means that no dispatcher is set or that it does not know the name. It must not have
    // used the responder in that case, or the request would be answered twice.
    bool handled = invoke && invoke(*this, std::move(call), responder);
    if (!handled)
        answer(std::unexpected(korvo_studio_lib::command_not_found(name)));
}

} // namespace korvo_studio_shell
