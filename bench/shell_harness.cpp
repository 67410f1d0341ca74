// The real program with three extra commands for measurements made from the page:
//   bench_ping {}                      answers null at once and notes when it arrived
//   bench_report {}                    the gaps between consecutive pings, in microseconds
//   bench_stream {count, events, pad?} sends count messages {kind: "n", n} from a native thread,
//                                      each with pad letters more when pad is given
//   bench_stream_done {}               the time from the first send to this call, in microseconds
// Everything else goes to the program's own dispatcher. The first plugin:window|set_title, which the
// workbench asks for as its first render is committed (the first paint follows), prints "first
// render: N ms after exec" on stdout. With KORVO_BENCH_MARK set, the first write_file whose content holds that
// text prints "marked save: N ms after exec", and the first open_project "project opened: N ms after
// exec" (a benchmark opens a project and types the text and saves it as a user would, to see when
// the editor first takes typing).

#include "lib/dispatcher.h"
#include "lib/managed_states.h"
#include "lib/setup.h"
#include "shell/webview_app.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using korvo_studio_lib::Json;
namespace json = korvo_studio_lib::platform::json;

std::vector<Clock::time_point> pings;
Clock::time_point stream_start;

// Milliseconds since this process was started, from the kernel (10 ms resolution). The start is
// counted on the boot-time clock; the boot time that /proc/stat gives is rounded to the second.
double milliseconds_since_exec()
{
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i)
        fields >> field;
    double start_seconds = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - start_seconds) * 1000;
}

bool bench_handler(korvo_studio_lib::Application& application, korvo_studio_lib::Request request,
                   korvo_studio_lib::Responder responder)
{
    static const char* mark = std::getenv("KORVO_BENCH_MARK");
    static bool marked = false;
    static bool opened = false;
    if (mark && *mark && !opened && request.name == "open_project") {
        opened = true;
        std::printf("project opened: %.0f ms after exec\n", milliseconds_since_exec());
        std::fflush(stdout);
    }
    if (mark && *mark && !marked && request.name == "write_file") {
        const auto* args = std::get_if<json::Value>(&request.body);
        const auto* content = args ? args->find("content") : nullptr;
        auto text = content ? json::as_string(*content).value_or("") : std::string();
        if (text.find(mark) != std::string::npos) {
            marked = true;
            std::printf("marked save: %.0f ms after exec\n", milliseconds_since_exec());
            std::fflush(stdout);
        }
    }
    if (request.name == "bench_ping") {
        pings.push_back(Clock::now());
        responder(Json(nullptr));
        return true;
    }
    if (request.name == "bench_report") {
        Json gaps = Json::array();
        for (std::size_t i = 1; i < pings.size(); ++i)
            gaps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(pings[i] - pings[i - 1]).count());
        pings.clear();
        responder(gaps);
        return true;
    }
    if (request.name == "bench_stream") {
        const auto& args = std::get<json::Value>(request.body);
        auto count = json::as_unsigned(*args.find("count"), 100000000, "count").value_or(0);
        const auto* pad_arg = args.find("pad");
        std::size_t pad = pad_arg ? json::as_unsigned(*pad_arg, 1 << 20, "pad").value_or(0) : 0;
        auto channel_text = json::as_string(*args.find("events")).value_or("");
        auto channel = request.channels(static_cast<std::uint32_t>(std::stoul(channel_text.substr(12))));
        stream_start = Clock::now();
        std::thread([channel, count, pad] {
            for (std::uint64_t n = 0; n < count; ++n) {
                Json message{{"kind", "n"}, {"n", n}};
                if (pad)
                    message["pad"] = std::string(pad, static_cast<char>('a' + n % 26));
                channel->send(std::move(message));
            }
        }).detach();
        responder(Json(nullptr));
        return true;
    }
    if (request.name == "bench_stream_done") {
        responder(Json(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - stream_start).count()));
        return true;
    }
    return korvo_studio_lib::invoke_handler(application, std::move(request), std::move(responder));
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    korvo_studio_shell::remember_process(argc, argv, environ);
    korvo_studio_shell::prepare_environment();
    korvo_studio_shell::Builder builder;
    builder.register_dialogs();
    builder.set_setup([](korvo_studio_lib::Application& application, korvo_studio_lib::MenuFacility& menus) {
        return korvo_studio_lib::setup(application, menus);
    });
    korvo_studio_lib::register_managed_states(builder.states());
    builder.set_invoke_handler(bench_handler);
    builder.set_request_observer([](std::string_view name) {
        static bool rendered = false;
        if (!rendered && name == "plugin:window|set_title") {
            rendered = true;
            std::printf("first render: %.0f ms after exec\n", milliseconds_since_exec());
            std::fflush(stdout);
        }
    });
    korvo_studio_shell::Context context{"Korvo Studio", "0.0.2", "dev.korvo.studio",
                                        {"main", "Korvo Studio", "index.html", 1280, 800, 900, 560},
                                        korvo_studio_shell::default_capabilities()};
    auto result = builder.run(std::move(context));
    return result ? 0 : 1;
}
