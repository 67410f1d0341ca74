#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace korvo_studio_lib::platform {

namespace {

// Length of the well-formed UTF-8 sequence at the start of bytes, or the length of the maximal
// invalid subpart (at least 1) negated.
long utf8_sequence(std::string_view bytes)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
    if (length == 0)
        return -1;
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= bytes.size())
            return -static_cast<long>(k);
        unsigned char next = byte(k);
        unsigned char low = 0x80, high = 0xBF;
        if (k == 1) {
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
            else if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        if (next < low || next > high)
            return -static_cast<long>(k);
    }
    return static_cast<long>(length);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace

std::string os_error_text(int error_number)
{
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

bool is_valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        long length = utf8_sequence(bytes);
        if (length < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        long length = utf8_sequence(bytes);
        if (length > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path)
{
    return to_utf8_lossy(path.native());
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path)
{
    // Non-blocking, so a FIFO in place of a file gives an error instead of hanging the program.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::unexpected(os_error_text(errno));
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path)
{
    auto content = read_file(path);
    if (content && !is_valid_utf8(*content))
        return std::unexpected("stream did not contain valid UTF-8");
    return content;
}

std::expected<void, std::string> create_directories(const std::filesystem::path& directory)
{
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error)
        return std::unexpected(os_error_text(error.value()));
    return {};
}

namespace {

// Writes the text to a new file beside `path` and renames it over whatever is there. `existing`
// describes the file being replaced, whose permission bits the new one takes; null for none.
std::expected<void, std::string> write_and_rename(const std::filesystem::path& path, std::string_view content,
                                                  const struct stat* existing)
{
    std::filesystem::path temporary = path;
    temporary += ".XXXXXX";
    std::string name = temporary.native();
    Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_error_text(errno));
    auto fail = [&](int error_number) -> std::expected<void, std::string> {
        ::unlink(name.c_str());
        return std::unexpected(os_error_text(error_number));
    };

    // mkostemp makes the file 0600; give it what the target has (or what a new file would get).
    mode_t mode = 0666;
    if (existing) {
        mode = existing->st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    if (::fchmod(fd.get(), mode) != 0)
        return fail(errno);
    if (existing && ::geteuid() == 0)
        (void)::fchown(fd.get(), existing->st_uid, existing->st_gid);

    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t count = ::write(fd.get(), content.data() + written, content.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(count);
    }
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    if (::close(fd.release()) != 0)
        return fail(errno);
    if (::rename(name.c_str(), path.c_str()) != 0)
        return fail(errno);
    return {};
}

} // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view content)
{
    // A linked file (kept in a dotfiles folder, say) is replaced where the link points, so the
    // link stays a link; a link whose target does not exist yet is followed too, and the save
    // creates the target.
    std::filesystem::path path = target;
    std::error_code link_error;
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(path, link_error); ++hops) {
        auto next = std::filesystem::read_symlink(path, link_error);
        if (link_error)
            break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    struct stat existing;
    bool exists = ::stat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return std::unexpected(os_error_text(EISDIR));
    return write_and_rename(path, content, exists ? &existing : nullptr);
}

std::expected<void, std::string> replace_path(const std::filesystem::path& path, std::string_view content)
{
    struct stat existing;
    bool exists = ::lstat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return std::unexpected(os_error_text(EISDIR));
    // A link's own permission bits say nothing; the file that takes its place is a new one.
    bool replaces_file = exists && !S_ISLNK(existing.st_mode);
    return write_and_rename(path, content, replaces_file ? &existing : nullptr);
}

std::expected<std::filesystem::path, std::string> real_location(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::current_path(error) / path;
    if (error)
        return std::unexpected(os_error_text(error.value()));
    const std::filesystem::path below_root = absolute.relative_path();
    std::deque<std::filesystem::path> pending(below_root.begin(), below_root.end());
    std::filesystem::path result = "/";
    int links = 0;
    while (!pending.empty()) {
        std::filesystem::path component = std::move(pending.front());
        pending.pop_front();
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            result = result.parent_path();
            continue;
        }
        std::filesystem::path candidate = result / component;
        struct stat status;
        // What cannot be looked at (missing, not a folder, not searchable) is no link we could
        // follow; the call that uses the path meets the same failure.
        if (::lstat(candidate.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            result = std::move(candidate);
            continue;
        }
        if (++links > 40)
            return std::unexpected(os_error_text(ELOOP));
        std::filesystem::path target = std::filesystem::read_symlink(candidate, error);
        if (error)
            return std::unexpected(os_error_text(error.value()));
        if (target.is_absolute())
            result = "/";
        std::filesystem::path relative = target.relative_path();
        pending.insert(pending.begin(), relative.begin(), relative.end());
    }
    return result;
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& directory)
{
    std::filesystem::path base = directory.has_filename() ? directory : directory.parent_path();
    auto [left, right] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    (void)right;
    return left == base.end();
}

} // namespace korvo_studio_lib::platform
