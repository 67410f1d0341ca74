// Language-server round trips through the bridge: a message framed and written by lsp_send, echoed
// by cat as the server, read back and handed to the channel. Then what a hostile server costs in
// memory: the peak resident size above the size before, while the bridge takes one huge message
// (refused when over the cap) or 300 MB of error output without a line feed.

#include "lsp/lsp.h"

#include "../tests/native/support/fakes.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <unistd.h>

using namespace korvo_studio_lib;

namespace {

// Sends one message at a time through the bridge and blocks until the sink has counted its echo,
// so an iteration is a full round trip. The setup writes a script that runs cat and a settings
// file naming it as the korvo program, which is how lsp_start comes to launch an echo. The sink's
// counter is guarded by its mutex.
class CountingSink : public EventSink {
  public:
    void send(Json message) override {
        std::lock_guard lock(mutex_);
        if (message["kind"] == "message")
            ++messages_;
        changed_.notify_all();
    }
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return messages_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t messages_ = 0;
};

void LspRoundTrip(benchmark::State& state) {
    // Without this, writing to a pipe whose reader has exited would kill the process instead of
    // returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    testing::TempDir home;
    testing::FakeApplication app;
    project::Current current;
    lsp::Lsp bridge;
    auto script = home / "korvo";
    std::ofstream(script) << "#!/bin/sh\nexec cat\n";
    // A newly written file has no execute permission, and the script must be runnable before
    // lsp_start.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    app.config = home / "config";
    std::filesystem::create_directories(*app.config);
    std::ofstream(*app.config / "settings.json") << Json{{"korvo", {{"program", script.string()}}}}.dump();
    current.project = project::Project{home.path(), "demo.kpj", "demo", "", "main.py", "build"};

    auto sink = std::make_shared<CountingSink>();
    if (!lsp::lsp_start(app, current, bridge, sink))
        std::abort();
    const std::string message =
        R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///p/main.py"},"position":{"line":10,"character":4}}})";
    std::size_t sent = 0;
    for (auto _ : state) {
        if (!lsp::lsp_send(bridge, message))
            std::abort();
        // The sink never resets its count, so the third iteration waits for a total of 3.
        sink->wait_for(++sent);
    }
    state.SetItemsProcessed(state.iterations());
    lsp::stop_lsp(bridge);
}

// Keeps nothing, as the page would once it has taken a message; only waits for the exit.
class ExitSink : public EventSink {
  public:
    void send(Json message) override {
        std::lock_guard lock(mutex_);
        if (message["kind"] == "exit")
            exited_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return exited_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool exited_ = false;
};

// VmRSS or VmHWM of this process, in MiB.
double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field))
            return std::stod(line.substr(std::string(field).size())) / 1024.0;
    return 0;
}

void LspHostileServerPeakMemory(benchmark::State& state) {
    static const char* const servers[] = {
        // 256 MiB announced and sent
        "printf 'Content-Length: 268435456\\r\\n\\r\\n'; head -c 268435456 /dev/zero | tr '\\0' a",
        // 60 MiB, under the cap
        "printf 'Content-Length: 62914560\\r\\n\\r\\n'; head -c 62914560 /dev/zero | tr '\\0' a",
        // 300 MB of error output in one line
        "head -c 300000000 /dev/zero | tr '\\0' a >&2",
    };
    static const char* const names[] = {"256 MiB message", "60 MiB message", "300 MB stderr line"};
    std::signal(SIGPIPE, SIG_IGN);
    testing::TempDir home;
    testing::FakeApplication app;
    project::Current current;
    lsp::Lsp bridge;
    auto script = home / "korvo";
    std::ofstream(script) << "#!/bin/sh\n" << servers[state.range(0)] << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    app.config = home / "config";
    std::filesystem::create_directories(*app.config);
    std::ofstream(*app.config / "settings.json") << Json{{"korvo", {{"program", script.string()}}}}.dump();
    current.project = project::Project{home.path(), "demo.kpj", "demo", "", "main.py", "build"};

    // The bridge echoes the error output to ours; 300 MB of it would only measure the terminal.
    int saved_stderr = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    double before = 0, peak = 0;
    for (auto _ : state) {
        ::dup2(null, STDERR_FILENO);
        std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak to the current size
        before = status_mib("VmRSS:");
        auto sink = std::make_shared<ExitSink>();
        if (!lsp::lsp_start(app, current, bridge, sink))
            std::abort();
        sink->wait();
        peak = status_mib("VmHWM:");
        ::dup2(saved_stderr, STDERR_FILENO);
    }
    ::close(null);
    ::close(saved_stderr);
    state.counters["peak_growth_MiB"] = peak - before;
    state.SetLabel(names[state.range(0)]);
}

// lsp_send to a server that never reads: each call only queues (it used to wait up to 5 s once
// the pipe was full). 16 KiB messages, as many as the queue takes.
void LspSendToAServerThatDoesNotRead(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);
    testing::TempDir home;
    testing::FakeApplication app;
    project::Current current;
    lsp::Lsp bridge;
    auto script = home / "korvo";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    app.config = home / "config";
    std::filesystem::create_directories(*app.config);
    std::ofstream(*app.config / "settings.json") << Json{{"korvo", {{"program", script.string()}}}}.dump();
    current.project = project::Project{home.path(), "demo.kpj", "demo", "", "main.py", "build"};
    if (!lsp::lsp_start(app, current, bridge, std::make_shared<ExitSink>()))
        std::abort();
    const std::string message(16 << 10, 'x');
    for (auto _ : state)
        if (!lsp::lsp_send(bridge, message))
            std::abort();
    state.SetItemsProcessed(state.iterations());
    lsp::stop_lsp(bridge);
}

} // namespace

BENCHMARK(LspRoundTrip)->UseRealTime();
BENCHMARK(LspSendToAServerThatDoesNotRead)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LspHostileServerPeakMemory)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
