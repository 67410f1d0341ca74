#pragma once

// The serial monitor's native side: port listing and at most one open port whose reader streams
// what arrives to the page.

#include "lib/application.h"
#include "platform/queued_writer.h"
#include "platform/serial_enumerate.h"
#include "platform/serial_port.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvo_studio_lib::serial {

// A thread handle that detaches when dropped instead of ending the process.
class ReaderThread {
  public:
    ReaderThread() = default;
    explicit ReaderThread(std::thread thread) : thread_(std::move(thread)) {}
    ReaderThread(ReaderThread&&) noexcept = default;
    ReaderThread& operator=(ReaderThread&& other) noexcept {
        detach();
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~ReaderThread() { detach(); }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void detach() {
        if (thread_.joinable())
            thread_.detach();
    }
    std::thread thread_;
};

// The open port.
struct SerialConnection {
    std::optional<platform::SerialPort> port;
    std::shared_ptr<std::atomic<bool>> stop;
    ReaderThread reader;
    std::uint64_t id = 0;
    // Writes through a handle of its own (1 s timeout), so that a port that stops taking bytes
    // holds up this thread and not the window.
    std::unique_ptr<platform::QueuedWriter> writer;
    Channel events; // for the lost message of a failed write
};

struct ConnectionSlot {
    std::mutex mutex;
    std::optional<SerialConnection> connection;
};

// Managed state.
struct Serial {
    std::shared_ptr<ConnectionSlot> connection = std::make_shared<ConnectionSlot>();
    std::atomic<std::uint64_t> generation{0};
    // What may wait for the port: far more than a person types or pastes before a port at
    // 9600 baud (960 bytes a second) has sent it.
    std::size_t write_queue_limit = 1u << 20;
};

inline constexpr std::chrono::milliseconds reader_timeout{50};

// The port is always read, so a board is never held back by a slow page; what waits for the page
// is bounded instead. At most `page_window` bytes are sent and not yet acknowledged by the page's
// terminal (about a second at 1 MB/s); what arrives meanwhile is held, up to `held_limit` bytes,
// and beyond that the oldest held bytes are dropped and the page is told how many. So at most
// 2 MiB of a board's data wait for the page, whatever its speed.
inline constexpr std::size_t page_window = 1 << 20;
inline constexpr std::size_t held_limit = 1 << 20;
// Held bytes go out in messages of at most this many.
inline constexpr std::size_t held_message = 64 * 1024;
inline constexpr std::chrono::milliseconds write_timeout{1000};

// Command bodies.
std::expected<Json, std::string> serial_ports();
std::expected<Json, std::string> serial_open(Serial& serial, std::string name, std::uint32_t baud,
                                             Channel events);
std::expected<Json, std::string> serial_write(Serial& serial, std::vector<std::uint8_t> bytes);
std::expected<Json, std::string> serial_close(Serial& serial);

// The listing as the page gets it: ports named /dev/tty.* left out, USB ports first, each group
// in byte order of the names, with the description of each port.
Json port_entries(std::vector<platform::PortInfo> ports);

} // namespace korvo_studio_lib::serial
