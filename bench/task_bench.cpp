// Task output throughput: a child writing 64 MiB through the pseudo-terminal to the page's channel,
// against cat of the same data into a bare read loop on a pseudo-terminal, in the same run. The
// "ratio" counter is the task's time over the bare loop's (goal: at most 1.3).
// Leftover flood: a child that exits at once, leaving a process that floods the terminal and
// ignores the hang-up; the time from the start to the exit message with a channel that takes
// each message at once or 20 ms late (goal: about the 500 ms grace either way), and the output
// that reached the channel meanwhile.

#include "platform/pty.h"
#include "task/task.h"

#include "../tests/native/support/fakes.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

using namespace korvo_studio_lib;

namespace {

// Sends the same file down two paths in every iteration: cat on a bare pseudo-terminal read by a
// plain loop, then the task module with a counting sink. A fixture built on first use holds the
// payload, a script that cats it and the settings naming that script, so start_task ends up
// running cat. Only the task run counts as iteration time; the bare time is summed separately for
// the counters.
constexpr std::size_t payload_size = 64u << 20;

// Counts output bytes and waits for the exit, as cheaply as the page's channel could.
class CountingSink : public EventSink {
  public:
    explicit CountingSink(std::chrono::milliseconds delay = {}) : delay_(delay) {}
    void send(Json message) override {
        if (message["kind"] == "output") {
            if (delay_.count())
                std::this_thread::sleep_for(delay_);
            bytes_ += message["data"].get_ref<const std::string&>().size();
            return;
        }
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    std::size_t wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_; });
        return bytes_;
    }

  private:
    std::chrono::milliseconds delay_;
    std::size_t bytes_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

struct Fixture {
    testing::TempDir home;
    testing::FakeApplication app;
    project::Current current;
    task::Tasks tasks;
    std::filesystem::path payload = home / "payload";

    Fixture() {
        // Terminal-like text: 79 characters and a line feed per line.
        std::string line(79, 'x');
        line += '\n';
        std::ofstream out(payload, std::ios::binary);
        // Lines are 80 bytes, so the loop stops after 838861 of them, at 67108880 bytes, 16 more
        // than payload_size.
        for (std::size_t written = 0; written < payload_size; written += line.size())
            out << line;
        out.close();
        auto script = home / "korvo";
        std::ofstream(script) << "#!/bin/sh\nexec cat '" << payload.string() << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        app.config = home / "config";
        std::filesystem::create_directories(*app.config);
        std::ofstream(*app.config / "settings.json")
            << Json{{"korvo", {{"program", script.string()}}}}.dump();
        current.project = project::Project{home.path(), "demo.kpj", "demo", "", "main.py", "build"};
    }

    std::size_t run_task() {
        auto sink = std::make_shared<CountingSink>();
        if (!task::start_task(app, current, tasks, "build", 80, 24, sink))
            std::abort();
        return sink->wait();
    }

    std::size_t run_bare() {
        auto pair = platform::open_pty(24, 80);
        platform::PtyCommand command{"cat", {payload.string()}, std::nullopt, {}};
        auto child = platform::spawn_on_pty(command, pair->slave);
        // While the parent holds the slave open, the master would not report the end after cat
        // exits.
        pair->slave.reset();
        std::size_t total = 0;
        char buffer[8192];
        while (true) {
            ssize_t count = ::read(pair->master.fd(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            // Linux reports the closed slave as a read error rather than as 0, so both end the
            // loop.
            if (count <= 0)
                break;
            total += static_cast<std::size_t>(count);
        }
        (void)child->wait();
        return total;
    }
};

Fixture& fixture() {
    // Built on the first call, before timing starts, and the payload is then reused.
    static Fixture instance;
    return instance;
}

double seconds_of(auto&& work) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(work());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TaskOutputAgainstBarePty(benchmark::State& state) {
    auto& f = fixture();
    double bare = 0, task = 0;
    for (auto _ : state) {
        bare += seconds_of([&] { return f.run_bare(); });
        double once = seconds_of([&] { return f.run_task(); });
        task += once;
        state.SetIterationTime(once);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
    // Five iterations move 320 MiB; if the bare runs took 2 s together, this gives 160.
    state.counters["bare_MiB_per_s"] =
        static_cast<double>(state.iterations() * payload_size) / bare / (1 << 20);
    state.counters["ratio"] = task / bare;
}

} // namespace

void LeftoverFloodEndsTheTask(benchmark::State& state) {
    testing::TempDir home;
    testing::FakeApplication app;
    project::Current current;
    task::Tasks tasks;
    auto script = home / "korvo";
    std::ofstream(script) << "#!/bin/sh\ntrap '' HUP\nyes flood &\nexit 0\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    app.config = home / "config";
    std::filesystem::create_directories(*app.config);
    std::ofstream(*app.config / "settings.json") << Json{{"korvo", {{"program", script.string()}}}}.dump();
    current.project = project::Project{home.path(), "demo.kpj", "demo", "", "main.py", "build"};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>(std::chrono::milliseconds(state.range(0)));
        auto start = std::chrono::steady_clock::now();
        if (!task::start_task(app, current, tasks, "build", 80, 24, sink))
            std::abort();
        bytes += sink->wait();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["output_MiB"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / (1 << 20);
}

BENCHMARK(LeftoverFloodEndsTheTask)->Arg(0)->Arg(20)->ArgName("channel_delay_ms")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskOutputAgainstBarePty)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
