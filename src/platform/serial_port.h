#pragma once

// A serial port opened exclusively in raw 8N1 without flow control, read and written with timeouts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace korvo_studio_lib::platform {

struct SerialError {
    enum class Kind { TimedOut, Interrupted, Cancelled, Other };
    Kind kind;
    std::string text;
};

class SerialPort {
  public:
    // Exclusive: the terminal's exclusive mode and a non-blocking exclusive lock, both released when
    // the last handle on the port is closed. Any rate the driver accepts; DTR is left alone.
    static std::expected<SerialPort, std::string> open(const std::string& path, std::uint32_t baud);

    // Another handle on the same open port, with its own timeout; the device is closed when every
    // handle is.
    std::expected<SerialPort, std::string> try_clone() const;
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    std::expected<void, std::string> set_dtr(bool level) const;
    std::expected<void, std::string> set_rts(bool level) const;

    // Waits up to the timeout for data, then reads what is there; 0 means the end of the data.
    std::expected<std::size_t, SerialError> read(std::span<std::uint8_t> buffer) const;
    // Each partial write waits up to the timeout; bytes written before a failure stay written.
    // A readable `cancel` descriptor ends a wait at once, as a Cancelled failure.
    std::expected<void, SerialError> write_all(std::span<const std::uint8_t> bytes, int cancel = -1) const;

    int fd() const;

  private:
    struct Device;
    explicit SerialPort(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    std::shared_ptr<Device> device_;
    std::chrono::milliseconds timeout_{0};
};

// The texts of the failures a timed wait can end in.
inline constexpr const char* serial_timed_out_text = "Operation timed out";
inline constexpr const char* serial_hang_up_text = "Broken pipe";
inline constexpr const char* serial_wait_failed_text = "I/O error";
inline constexpr const char* serial_lock_held_text = "Unable to acquire exclusive lock on serial port";

} // namespace korvo_studio_lib::platform
