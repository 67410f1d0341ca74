/*
 * Creates a pseudo-terminal pair and starts commands on its slave end. open_pty yields both
 * descriptors with the size already set; spawn_on_pty lends the slave to the child, while the
 * master stays with the parent to be resized and read through a duplicate. Failures come back as
 * the system's error text.
 */
#include "platform/pty.h"

#include "platform/files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace korvo_studio_lib::platform {

namespace {

winsize window_size(std::uint16_t rows, std::uint16_t cols) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    return size;
}

} // namespace

std::expected<UniqueFd, std::string> PtyMaster::try_clone_reader() const {
    // The duplicate shares the master's open file description, so status flags such as O_NONBLOCK
    // apply to both, yet each descriptor is closed on its own.
    UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return std::unexpected(os_error_text(errno));
    return copy;
}

std::expected<void, std::string> PtyMaster::resize(std::uint16_t rows, std::uint16_t cols) const {
    winsize size = window_size(rows, cols);
    if (::ioctl(fd_.get(), TIOCSWINSZ, &size) < 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<PtyPair, std::string> open_pty(std::uint16_t rows, std::uint16_t cols) {
    // Both ends are opened close-on-exec so that a child started meanwhile by another thread
    // cannot inherit them and keep the terminal open.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master)
        return std::unexpected(os_error_text(errno));
    // The slave stays locked until unlockpt, so both calls must precede the open below.
    if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0)
        return std::unexpected(os_error_text(errno));
    char name[128];
    // ptsname_r returns its error number, so the message is built from that result and not from
    // errno.
    if (int error = ::ptsname_r(master.get(), name, sizeof name); error != 0)
        return std::unexpected(os_error_text(error));
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave)
        return std::unexpected(os_error_text(errno));
    // Sized before any child exists, so a program's first size query already sees these rows and
    // columns.
    winsize size = window_size(rows, cols);
    if (::ioctl(master.get(), TIOCSWINSZ, &size) < 0)
        return std::unexpected(os_error_text(errno));
    return PtyPair{PtyMaster(std::move(master)), std::move(slave)};
}

std::expected<void, std::string> PtyKiller::kill() const {
    return killer_.send(SIGHUP);
}

std::expected<PtyChild, std::string> spawn_on_pty(const PtyCommand& command, const UniqueFd& slave) {
    SpawnOptions options;
    options.program = command.program;
    options.args = command.args;
    options.working_dir = command.working_dir;
    options.env = command.env;
    options.stdio[0] = options.stdio[1] = options.stdio[2] = slave.get();
    // Only a session leader can acquire a controlling terminal, so the next option depends on this
    // one.
    options.new_session = true;
    options.controlling_terminal = slave.get();
    auto process = spawn(options);
    if (!process)
        return std::unexpected(process.error());
    return PtyChild(std::move(*process));
}

} // namespace korvo_studio_lib::platform
