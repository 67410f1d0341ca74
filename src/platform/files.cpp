#include "platform/files.h"

#include "platform/io.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo_studio_lib::platform {

std::string os_error_text(int error_number)
{
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string path_text(const std::filesystem::path& path)
{
    return to_utf8_lossy(path.native());
}

int (*flush_to_disk)(int fd) = ::fsync;

namespace {

// Why a file of this kind is not read, or nothing for a regular file. Opening a device or reading a
// FIFO may block or never end, so only regular files are read.
std::optional<std::string> refuse_kind(mode_t mode)
{
    if (S_ISREG(mode))
        return std::nullopt;
    if (S_ISDIR(mode))
        return os_error_text(EISDIR);
    const char* kind = S_ISCHR(mode)    ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "of an unknown kind";
    return std::string("not a regular file (") + kind + ")";
}

std::string too_large_text()
{
    return "larger than " + std::to_string(MAX_READ_BYTES >> 20) + " MiB, more than a source file to edit";
}

} // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path)
{
    // The kind is checked before opening, since opening some devices already has effects.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(os_error_text(errno));
    if (auto refused = refuse_kind(status.st_mode))
        return std::unexpected(*refused);
    if (static_cast<std::uintmax_t>(status.st_size) > MAX_READ_BYTES)
        return std::unexpected(too_large_text());

    // Non-blocking, so a FIFO put in the file's place meanwhile cannot hang the program either.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return std::unexpected(os_error_text(errno));
    if (::fstat(fd.get(), &status) != 0)
        return std::unexpected(os_error_text(errno));
    if (auto refused = refuse_kind(status.st_mode))
        return std::unexpected(*refused);

    std::string content;
    content.reserve(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(status.st_size), MAX_READ_BYTES));
    char buffer[65536];
    // One byte past the bound tells a file that grew after the check.
    while (content.size() <= MAX_READ_BYTES) {
        std::size_t wanted = std::min(sizeof buffer, MAX_READ_BYTES + 1 - content.size());
        ssize_t count = ::read(fd.get(), buffer, wanted);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        if (count == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return std::unexpected(too_large_text());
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

// A new, empty file with a short hidden name in folder: short, so a target whose name is already
// 255 bytes long still saves; hidden, so a file left by a crash is skipped by the file tree.
std::expected<std::pair<UniqueFd, std::filesystem::path>, int> create_temporary(const std::filesystem::path& folder,
                                                                               mode_t mode)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return std::unexpected(errno);
        std::string name = ".korvo-save-";
        for (unsigned char byte : random)
            name += letters[byte % (sizeof letters - 1)];
        std::filesystem::path path = folder / name;
        // The system applies the umask to a new file's mode itself, so it never has to be asked for.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
        if (fd)
            return std::pair{std::move(fd), std::move(path)};
        if (errno != EEXIST)
            return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// Failures to make a file in the folder that leave the file itself writable.
bool may_write_in_place_instead(int error_number)
{
    return error_number == EACCES || error_number == EPERM || error_number == EROFS || error_number == EDQUOT ||
           error_number == ENOSPC;
}

// The plain write, for where the folder takes no new file (or the file cannot be renamed over): the
// file keeps its inode, so its permission bits, owner and links stay. Space is reserved before the
// old text is overwritten, so a full disk fails the save before anything is lost.
std::expected<void, std::string> write_in_place(const std::filesystem::path& path, std::string_view content)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd)
        return std::unexpected(os_error_text(errno));
    struct stat status;
    if (::fstat(fd.get(), &status) != 0)
        return std::unexpected(os_error_text(errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(std::string("not a regular file"));
    if (!content.empty() &&
        ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(content.size())) != 0 &&
        (errno == ENOSPC || errno == EDQUOT))
        return std::unexpected(os_error_text(errno));
    if (auto written = write_all(fd.get(), content); !written)
        return written;
    if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0 || flush_to_disk(fd.get()) != 0)
        return std::unexpected(os_error_text(errno));
    if (::close(fd.release()) != 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

// Why writing and renaming failed, and whether the plain write may serve instead.
struct RenameFailure {
    std::string text;
    bool in_place_may_serve;
};

// Writes the text to a new file beside `path` and renames it over whatever is there. `existing`
// describes the file being replaced, whose permission bits the new one takes; null for none.
std::expected<void, RenameFailure> write_and_rename(const std::filesystem::path& path, std::string_view content,
                                                    const struct stat* existing)
{
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    // Private while it is written; it takes the target's bits before it replaces it.
    auto temporary = create_temporary(folder, existing ? 0600 : 0666);
    if (!temporary)
        return std::unexpected(
            RenameFailure{os_error_text(temporary.error()), may_write_in_place_instead(temporary.error())});
    auto& [fd, name] = *temporary;
    auto fail = [&](std::string text, bool in_place_may_serve = false) -> std::expected<void, RenameFailure> {
        ::unlink(name.c_str());
        return std::unexpected(RenameFailure{std::move(text), in_place_may_serve});
    };

    if (existing) {
        if (::fchmod(fd.get(), existing->st_mode & 07777) != 0)
            return fail(os_error_text(errno));
        if (::geteuid() == 0)
            (void)::fchown(fd.get(), existing->st_uid, existing->st_gid);
    }
    if (auto written = write_all(fd.get(), content); !written)
        return fail(written.error());
    if (flush_to_disk(fd.get()) != 0)
        return fail(os_error_text(errno));
    if (::close(fd.release()) != 0)
        return fail(os_error_text(errno));
    if (::rename(name.c_str(), path.c_str()) != 0) {
        int error = errno;
        // A file mounted on its own, or one in a sticky folder that someone else owns, cannot be
        // replaced but may still be written.
        return fail(os_error_text(error), error == EBUSY || error == EPERM);
    }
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
    auto renamed = write_and_rename(path, content, exists ? &existing : nullptr);
    if (renamed)
        return {};
    if (renamed.error().in_place_may_serve)
        return write_in_place(path, content);
    return std::unexpected(renamed.error().text);
}

std::expected<void, std::string> replace_path(const std::filesystem::path& path, std::string_view content)
{
    struct stat existing;
    bool exists = ::lstat(path.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        return std::unexpected(os_error_text(EISDIR));
    // A link's own permission bits say nothing; the file that takes its place is a new one. No
    // plain write here: it would go through a link at the path.
    bool replaces_file = exists && !S_ISLNK(existing.st_mode);
    auto renamed = write_and_rename(path, content, replaces_file ? &existing : nullptr);
    if (!renamed)
        return std::unexpected(renamed.error().text);
    return {};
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
