// Serial throughput over a pseudo-terminal pair opened at 921600 baud settings: bytes from the
// "board" to the page's channel, and from serial_write to the board.

#include "platform/pty.h"
#include "serial/serial.h"

#include "../tests/native/support/fakes.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace korvo_studio_lib;

namespace {

// Moves 4 MiB per iteration in 4 KiB chunks between the serial module and the master side of a
// pseudo-terminal. Receiving, the benchmark writes to the master and waits for the sink to count
// the bytes; sending, it calls serial_write while a drain thread reads the master. Both compare
// running totals that are never reset, so an iteration ends only when its last byte has arrived.
constexpr std::size_t chunk = 4096;
// Must stay a multiple of chunk: 4194304 / 4096 is exactly 1024 writes. Otherwise the loops would
// send more than the totals record.
constexpr std::size_t per_iteration = 4u << 20;

class CountingSink : public EventSink {
  public:
    void send(Json message) override {
        std::lock_guard lock(mutex_);
        if (message["kind"] == "data")
            bytes_ += message["bytes"].size();
        changed_.notify_all();
    }
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return bytes_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t bytes_ = 0;
};

struct Board {
    platform::UniqueFd master;
    std::string path;
    Board() {
        auto pair = platform::open_pty(24, 80);
        char name[128];
        if (!pair || ::ptsname_r(pair->master.fd(), name, sizeof name) != 0)
            std::abort();
        path = name;
        // The duplicate stays open whatever becomes of the pair, which is local to this
        // constructor.
        master.reset(::dup(pair->master.fd()));
    }
};

void SerialReceive(benchmark::State& state) {
    Board board;
    serial::Serial serial_state;
    auto sink = std::make_shared<CountingSink>();
    if (!serial::serial_open(serial_state, board.path, 921600, sink))
        std::abort();
    std::string bytes(chunk, 'u');
    std::size_t total = 0;
    for (auto _ : state) {
        // A short write aborts, because the wait below would otherwise expect bytes that were
        // never sent.
        for (std::size_t sent = 0; sent < per_iteration; sent += chunk)
            if (::write(board.master.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                std::abort();
        total += per_iteration;
        sink->wait_for(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    serial::serial_close(serial_state);
}

void SerialSend(benchmark::State& state) {
    Board board;
    serial::Serial serial_state;
    if (!serial::serial_open(serial_state, board.path, 921600, std::make_shared<CountingSink>()))
        std::abort();
    std::atomic<std::size_t> received{0};
    std::atomic<bool> stop{false};
    // The thread blocks in read and looks at stop only after a read returns.
    std::thread drain([&] {
        char buffer[65536];
        while (!stop) {
            ssize_t count = ::read(board.master.get(), buffer, sizeof buffer);
            if (count > 0)
                received += static_cast<std::size_t>(count);
        }
    });
    std::vector<std::uint8_t> bytes(chunk, 'd');
    std::size_t total = 0;
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < per_iteration; sent += chunk)
            if (!serial::serial_write(serial_state, bytes))
                std::abort();
        total += per_iteration;
        while (received < total)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    // Set before the extra byte is sent. In the other order the thread could read the byte, still
    // see false and block again, and join would hang.
    stop = true;
    // One more byte wakes the drain thread.
    (void)serial::serial_write(serial_state, {0});
    drain.join();
    serial::serial_close(serial_state);
}

} // namespace

// Wall-clock time is used because part of the work happens outside the benchmark's own thread.
BENCHMARK(SerialReceive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SerialSend)->UseRealTime()->Unit(benchmark::kMillisecond);
