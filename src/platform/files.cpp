#include "platform/files.h"

#include "platform/io.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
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
    // A directory that already exists is not an error.
    std::filesystem::create_directories(directory, error);
    if (error)
        return std::unexpected(os_error_text(error.value()));
    return {};
}

namespace {

constexpr std::string_view TEMPORARY_PREFIX = ".korvo-save-";
constexpr std::size_t TEMPORARY_LETTERS = 8;

bool is_temporary_name(std::string_view name)
{
    if (!name.starts_with(TEMPORARY_PREFIX) || name.size() != TEMPORARY_PREFIX.size() + TEMPORARY_LETTERS)
        return false;
    return std::all_of(name.begin() + TEMPORARY_PREFIX.size(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in folder is still the file open as fd.
bool still_named(int folder, const char* name, int fd)
{
    struct stat named, opened;
    return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           same_file(named, opened);
}

struct Temporary {
    UniqueFd fd;
    std::string name;
};

// A new, empty file with a short hidden name in folder: short, so a target whose name is already
// 255 bytes long still saves; hidden, so a file left by a crash is skipped by the file tree. It is
// locked for as long as the save holds it, which is how a later save tells a leftover from a file
// in use.
std::expected<Temporary, int> create_temporary(int folder, mode_t mode)
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[TEMPORARY_LETTERS];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return std::unexpected(errno);
        std::string name(TEMPORARY_PREFIX);
        for (unsigned char byte : random)
            name += letters[byte % (sizeof letters - 1)];
        // The system applies the umask to a new file's mode itself, so it never has to be asked for.
        UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
        if (!fd) {
            if (errno != EEXIST)
                return std::unexpected(errno);
            continue;
        }
        // Another save's clean-up may have taken it in the moment before the lock: then it is
        // theirs to remove, and this save takes another name. Where the file system has no
        // locks, nobody removes it either, and it is used unlocked.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            continue;
        if (!still_named(folder, name.c_str(), fd.get()))
            continue;
        return Temporary{std::move(fd), std::move(name)};
    }
    return std::unexpected(EEXIST);
}

// Failures to make a file in the folder that leave the file itself writable.
bool may_write_in_place_instead(int error_number)
{
    return error_number == EACCES || error_number == EPERM || error_number == EROFS || error_number == EDQUOT ||
           error_number == ENOSPC;
}

// The plain write into the file open as fd: it keeps its inode, so its permission bits, owner and
// other names stay. Space is reserved before the old text is overwritten, so a full disk fails the
// save before anything is lost.
std::expected<void, std::string> write_in_place(UniqueFd fd, std::string_view content)
{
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

// Writes the text to a new file in folder and renames it over `name`. `existing` describes the
// file being replaced, whose permission bits, owner and group the new one takes; null for none.
std::expected<void, RenameFailure> write_and_rename(int folder, const std::string& name, std::string_view content,
                                                    const struct stat* existing)
{
    // Private while it is written; it takes the target's bits before it replaces it.
    auto temporary = create_temporary(folder, existing ? 0600 : 0666);
    if (!temporary)
        return std::unexpected(
            RenameFailure{os_error_text(temporary.error()), may_write_in_place_instead(temporary.error())});
    auto& [fd, temporary_name] = *temporary;
    auto fail = [&](std::string text, bool in_place_may_serve = false) -> std::expected<void, RenameFailure> {
        ::unlinkat(folder, temporary_name.c_str(), 0);
        return std::unexpected(RenameFailure{std::move(text), in_place_may_serve});
    };

    if (existing) {
        struct stat made;
        if (::fstat(fd.get(), &made) != 0)
            return fail(os_error_text(errno));
        // A group the user is not in, or another's file for root to keep: only the plain write
        // keeps what cannot be handed over.
        if ((made.st_uid != existing->st_uid || made.st_gid != existing->st_gid) &&
            ::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0)
            return fail(os_error_text(errno), true);
        // After the owner: handing a file over clears its set-id bits.
        if (::fchmod(fd.get(), existing->st_mode & 07777) != 0)
            return fail(os_error_text(errno));
    }
    if (auto written = write_all(fd.get(), content); !written)
        return fail(written.error());
    if (flush_to_disk(fd.get()) != 0)
        return fail(os_error_text(errno));
    if (::renameat(folder, temporary_name.c_str(), folder, name.c_str()) != 0) {
        int error = errno;
        // A file mounted on its own, or one in a sticky folder that someone else owns, cannot be
        // replaced but may still be written.
        return fail(os_error_text(error), error == EBUSY || error == EPERM);
    }
    // Closed only now: the lock marks the temporary file as in use up to the rename. The text is
    // already on disk, so closing has nothing left to report.
    fd.reset();
    return {};
}

// Replaces `name` in folder. A link there is replaced, never followed. With `keep_file`, an
// existing file must be one the user may write, and one that other names link to or that another
// user owns is written in place so that those stay as they are.
std::expected<void, std::string> replace_in(int folder, const std::string& name, std::string_view content,
                                            bool keep_file)
{
    remove_save_leftovers(folder);
    struct stat status;
    const struct stat* existing = nullptr;
    UniqueFd file;
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(status.st_mode))
            return std::unexpected(os_error_text(EISDIR));
        if (S_ISREG(status.st_mode) && keep_file) {
            // Opening it for writing asks the system what a plain write would ask: a file the
            // user may not write is refused, whatever its folder allows. No link is followed and
            // nothing is truncated yet.
            file = UniqueFd(
                ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            // A link put in its place since is replaced like any link at the name.
            if (!file && errno == ELOOP)
                status.st_mode = S_IFLNK;
            else if (!file || ::fstat(file.get(), &status) != 0)
                return std::unexpected(os_error_text(errno));
            else if (!S_ISREG(status.st_mode))
                return std::unexpected(std::string("not a regular file"));
        }
        // A link's own permission bits say nothing; the file that takes its place is a new one.
        if (!S_ISLNK(status.st_mode))
            existing = &status;
    } else if (errno != ENOENT) {
        return std::unexpected(os_error_text(errno));
    }

    // Another user's file, or one in a group the user is not in, is met below: it cannot be
    // handed over, and is written in place then.
    if (file && status.st_nlink > 1)
        return write_in_place(std::move(file), content);
    auto renamed = write_and_rename(folder, name, content, existing);
    if (renamed)
        return {};
    if (renamed.error().in_place_may_serve && file)
        return write_in_place(std::move(file), content);
    return std::unexpected(renamed.error().text);
}

// The folder of a path, open for looking up names in it.
std::expected<UniqueFd, std::string> open_folder_of(const std::filesystem::path& path)
{
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(os_error_text(errno));
    return fd;
}

} // namespace

void remove_save_leftovers(int folder)
{
    UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* stream = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!stream)
        return;
    (void)listing.release();
    for (std::size_t seen = 0; seen < MAX_LEFTOVER_SCAN; ++seen) {
        const dirent* entry = ::readdir(stream);
        if (!entry)
            break;
        if (!is_temporary_name(entry->d_name))
            continue;
        UniqueFd fd(::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status;
        // A save in progress holds its lock; the lock of a save that died went with its process.
        if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
            continue;
        if (still_named(folder, entry->d_name, fd.get()))
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(stream);
}

std::expected<void, std::string> replace_file_in(int folder, const std::string& name, std::string_view content)
{
    return replace_in(folder, name, content, true);
}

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
    auto folder = open_folder_of(path);
    if (!folder)
        return std::unexpected(folder.error());
    return replace_in(folder->get(), path.filename().native(), content, true);
}

std::expected<void, std::string> replace_path(const std::filesystem::path& path, std::string_view content)
{
    // No plain write here: it would go through a link at the path.
    auto folder = open_folder_of(path);
    if (!folder)
        return std::unexpected(folder.error());
    return replace_in(folder->get(), path.filename().native(), content, false);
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
