// Language-server round trips through the bridge: a message framed and written by lsp_send, echoed
// by cat as the server, read back and handed to the channel.

#include "lsp/lsp.h"

#include "../tests/native/support/fakes.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>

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

} // namespace

BENCHMARK(LspRoundTrip)->UseRealTime();
