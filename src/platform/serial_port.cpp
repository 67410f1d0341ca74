/*
 * Opens a tty as a raw 8N1 port and moves bytes through it with timed waits. Opening takes the
 * file lock, then checks and sets exclusive mode, then configures the line; an early return drops
 * the Device, whose destructor gives back what was taken so far. Cloned handles share that Device
 * and its descriptor but keep separate timeouts. The descriptor is non-blocking, so reads and
 * writes first wait in poll and then handle the system call's own errno.
 */
#include "platform/serial_port.h"

#include "platform/files.h"
#include "platform/unique_fd.h"

// The kernel's termios2 carries arbitrary rates (BOTHER); it cannot share a file with glibc's
// <termios.h>, which is why this file speaks only the kernel's ioctls.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>

namespace korvo_studio_lib::platform {

// Held through shared_ptr by each handle on the port, so the destructor runs once, when the last
// handle goes.
struct SerialPort::Device {
    UniqueFd fd;
    // Set only after TIOCEXCL succeeded here, so an open that fails earlier does not clear another
    // holder's mode.
    bool exclusive = false;

    // The body runs before the members are destroyed, so the descriptor is still open for the
    // ioctl.
    ~Device() {
        // Exclusive mode outlives the descriptor on some drivers (a pseudo-terminal keeps it while
        // its master is open), so it is dropped explicitly; the lock goes with the descriptor.
        if (exclusive)
            ::ioctl(fd.get(), TIOCNXCL);
    }
};

namespace {

struct StandardRate {
    std::uint32_t baud;
    unsigned code;
};

constexpr StandardRate standard_rates[] = {
    {0, B0},
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
};

// Reads the current settings first and changes selected bits, so the flags not named here keep the
// driver's values.
std::expected<void, std::string> configure(int fd, std::uint32_t baud) {
    termios2 settings{};
    if (::ioctl(fd, TCGETS2, &settings) < 0)
        return std::unexpected(os_error_text(errno));
    settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Both rate fields are cleared because the new code is ORed in below and would mix with old
    // bits. An input field left at zero makes the input rate follow the output rate.
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    // CLOCAL ignores the modem status lines, so a missing carrier does not matter; CREAD turns the
    // receiver on.
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    // With both at zero, read returns at once with whatever has arrived; the waiting is done by
    // poll in wait_ready.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    // BOTHER stays for a rate missing from the table and tells the kernel to take the number from
    // c_ospeed: 115200 becomes B115200, while 250000 keeps BOTHER.
    unsigned code = BOTHER;
    for (const auto& rate : standard_rates)
        if (rate.baud == baud)
            code = rate.code;
    settings.c_cflag |= code;
    settings.c_ispeed = baud;
    settings.c_ospeed = baud;
    if (::ioctl(fd, TCSETS2, &settings) < 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

// TIOCMBIS and TIOCMBIC change only the bits in the mask, so moving DTR leaves RTS as it was, and
// the reverse.
std::expected<void, std::string> set_line(int fd, int line, bool level) {
    if (::ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &line) < 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

// Waits for the descriptor to become ready for `events`, or for `cancel` to become readable;
// nothing when the descriptor is ready.
std::expected<void, SerialError> wait_ready(int fd, short events, std::chrono::milliseconds timeout,
                                            int cancel = -1) {
    // poll skips a negative descriptor and reports no events for it, so the default cancel of -1
    // needs no separate case.
    pollfd entries[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
    pollfd& entry = entries[0];
    // With a timeout of zero, which a newly opened port has, poll only checks the present state
    // and an unready port gives TimedOut.
    int result = ::poll(entries, 2, static_cast<int>(timeout.count()));
    // Checked first, so a cancel wins even when the port became ready in the same call.
    if (result > 0 && entries[1].revents)
        return std::unexpected(SerialError{SerialError::Kind::Cancelled, "cancelled"});
    if (result < 0) {
        if (errno == EINTR)
            return std::unexpected(SerialError{SerialError::Kind::Interrupted, os_error_text(EINTR)});
        return std::unexpected(SerialError{SerialError::Kind::Other, os_error_text(errno)});
    }
    if (result == 0)
        return std::unexpected(SerialError{SerialError::Kind::TimedOut, serial_timed_out_text});
    if (entry.revents & (POLLHUP | POLLNVAL))
        return std::unexpected(SerialError{SerialError::Kind::Other, serial_hang_up_text});
    if (!(entry.revents & events))
        return std::unexpected(SerialError{SerialError::Kind::Other, serial_wait_failed_text});
    return {};
}

} // namespace

std::expected<SerialPort, std::string> SerialPort::open(const std::string& path, std::uint32_t baud) {
    auto device = std::make_shared<Device>();
    // O_NONBLOCK keeps open from waiting for a carrier, and O_NOCTTY keeps the port from becoming
    // the process's controlling terminal.
    device->fd.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!device->fd)
        return std::unexpected(os_error_text(errno));
    // The lock comes first: when it is held elsewhere, the holder's exclusive mode must stay set.
    if (::flock(device->fd.get(), LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK)
            return std::unexpected(serial_lock_held_text);
        return std::unexpected(os_error_text(errno));
    }
    // Already exclusive means another program holds the port without the lock (root gets past
    // the exclusive mode); taking it over would also clear that program's mode on close.
    int held = 0;
    // A driver that does not answer TIOCGEXCL counts as not held, and opening goes on.
    if (::ioctl(device->fd.get(), TIOCGEXCL, &held) == 0 && held)
        return std::unexpected(os_error_text(EBUSY));
    if (::ioctl(device->fd.get(), TIOCEXCL) < 0)
        return std::unexpected(os_error_text(errno));
    device->exclusive = true;
    if (auto configured = configure(device->fd.get(), baud); !configured)
        return std::unexpected(configured.error());
    return SerialPort(std::move(device));
}

// No descriptor is duplicated: the copy points at the same Device and starts with this handle's
// timeout.
std::expected<SerialPort, std::string> SerialPort::try_clone() const {
    SerialPort copy(device_);
    copy.timeout_ = timeout_;
    return copy;
}

int SerialPort::fd() const {
    return device_->fd.get();
}

std::expected<void, std::string> SerialPort::set_dtr(bool level) const {
    return set_line(fd(), TIOCM_DTR, level);
}

std::expected<void, std::string> SerialPort::set_rts(bool level) const {
    return set_line(fd(), TIOCM_RTS, level);
}

std::expected<std::size_t, SerialError> SerialPort::read(std::span<std::uint8_t> buffer) const {
    if (auto ready = wait_ready(fd(), POLLIN, timeout_); !ready)
        return std::unexpected(ready.error());
    ssize_t count = ::read(fd(), buffer.data(), buffer.size());
    if (count < 0) {
        // Readiness can be gone by now, for example when another handle took the bytes; the caller
        // gets Interrupted and can call again.
        if (errno == EINTR || errno == EAGAIN)
            return std::unexpected(SerialError{SerialError::Kind::Interrupted, os_error_text(errno)});
        return std::unexpected(SerialError{SerialError::Kind::Other, os_error_text(errno)});
    }
    return static_cast<std::size_t>(count);
}

std::expected<void, SerialError> SerialPort::write_all(std::span<const std::uint8_t> bytes, int cancel) const {
    while (!bytes.empty()) {
        if (auto ready = wait_ready(fd(), POLLOUT, timeout_, cancel); !ready) {
            // A signal restarts the wait with the full timeout, so the timeout bounds a single
            // wait and not the whole call.
            if (ready.error().kind == SerialError::Kind::Interrupted)
                continue;
            return std::unexpected(ready.error());
        }
        ssize_t count = ::write(fd(), bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return std::unexpected(SerialError{SerialError::Kind::Other, os_error_text(errno)});
        }
        // A short write leaves the rest for the next round: 100 bytes with 60 accepted loops again
        // with the last 40.
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

} // namespace korvo_studio_lib::platform
