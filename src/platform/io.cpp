/*
 * Hands a whole byte view to a descriptor, however little of it the system takes at a time.
 */
#include "platform/io.h"

#include "platform/files.h"

#include <cerrno>
#include <unistd.h>

namespace korvo_studio_lib::platform {

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        if (count == 0)
            return std::unexpected(os_error_text(EIO));
        // A short write is normal: of 10 bytes offered, 4 may be taken, and the next round offers
        // the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

} // namespace korvo_studio_lib::platform
