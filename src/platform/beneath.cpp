#include "platform/beneath.h"

#include "platform/files.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvo_studio_lib::platform {

namespace {

// As many links as the system itself follows in one path.
constexpr int MAX_LINKS = 40;
// Every look-up, retries after a change on disk included: a path of at most 4096 bytes has at most
// 2048 names, so only a file system changing under the walk without end reaches this.
constexpr int MAX_STEPS = 8192;

void push_front_components(std::deque<std::string>& pending, std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        auto slash = text.find('/');
        std::string_view name = text.substr(0, slash);
        if (!name.empty() && name != ".")
            names.emplace_back(name);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    }
    pending.insert(pending.begin(), names.begin(), names.end());
}

std::expected<std::string, int> read_link_at(int folder, const std::string& name) {
    std::string target(4096, '\0');
    ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0)
        return std::unexpected(errno);
    if (static_cast<std::size_t>(length) == target.size())
        return std::unexpected(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Where the open folder really is; a link that names the root by its absolute path is compared
// with this.
std::expected<std::filesystem::path, int> real_folder(int fd, const std::filesystem::path& path) {
    auto named = read_link_at(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd));
    if (named && named->starts_with('/'))
        return std::filesystem::path(*named);
    auto real = real_location(path);
    if (!real)
        return std::unexpected(ELOOP);
    return *real;
}

} // namespace

std::expected<Located, LocateFailure> locate_beneath(const std::filesystem::path& root,
                                                     std::string_view relative, MissingFolders folders,
                                                     LastLink last) {
    auto failure = [](int error_number) { return std::unexpected(LocateFailure{false, error_number}); };
    auto outside = [] { return std::unexpected(LocateFailure{true, 0}); };

    std::vector<UniqueFd> chain;
    chain.emplace_back(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!chain.back())
        return failure(errno);
    auto root_real = real_folder(chain.back().get(), root);
    if (!root_real)
        return failure(root_real.error());

    std::deque<std::string> pending;
    push_front_components(pending, relative);
    std::string suffix = relative.ends_with('/') ? "/" : "";
    int links = 0;

    // The rest of the path read from an absolute location, taken back below the root when it leads
    // there (the real location is only a guide: the walk looks at every name again itself).
    // A last name that is not to be followed is kept out of the guide's resolution.
    auto reenter = [&](std::filesystem::path absolute) {
        std::string kept;
        if (last == LastLink::keep && !pending.empty() && pending.back() != "..") {
            kept = std::move(pending.back());
            pending.pop_back();
        }
        for (const auto& name : pending)
            absolute /= name;
        auto real = real_location(absolute);
        if (!real || !is_within(*real, *root_real))
            return false;
        pending.clear();
        push_front_components(pending, real->lexically_relative(*root_real).native());
        if (!kept.empty())
            pending.push_back(std::move(kept));
        chain.resize(1);
        return true;
    };

    for (int steps = 0; !pending.empty(); ++steps) {
        if (steps > MAX_STEPS)
            return failure(ELOOP);
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (chain.size() > 1) {
                chain.pop_back();
                continue;
            }
            if (++links > MAX_LINKS)
                return failure(ELOOP);
            if (!reenter(root_real->parent_path()))
                return outside();
            continue;
        }

        int folder = chain.back().get();
        bool at_end = pending.empty();
        struct stat status;
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            int error = errno;
            if (at_end)
                return Located{std::move(chain.back()), name + suffix};
            if (error != ENOENT || folders == MissingFolders::fail)
                return failure(error);
            if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST)
                return failure(errno);
            pending.push_front(std::move(name));
            continue;
        }

        if (S_ISLNK(status.st_mode) && (!at_end || last == LastLink::follow)) {
            if (++links > MAX_LINKS)
                return failure(ELOOP);
            auto target = read_link_at(folder, name);
            if (!target && (target.error() == EINVAL || target.error() == ENOENT)) {
                // No longer a link: look again.
                pending.push_front(std::move(name));
                continue;
            }
            if (!target)
                return failure(target.error());
            push_front_components(pending, *target);
            if (target->starts_with('/') && !reenter("/"))
                return outside();
            continue;
        }
        if (at_end)
            return Located{std::move(chain.back()), name + suffix};
        if (!S_ISDIR(status.st_mode))
            return failure(ENOTDIR);

        UniqueFd next(::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened;
        if (!next && errno != ELOOP && errno != ENOTDIR && errno != ENOENT)
            return failure(errno);
        if (!next || ::fstat(next.get(), &opened) != 0 || !S_ISDIR(opened.st_mode)) {
            // It changed since it was looked at: look again.
            pending.push_front(std::move(name));
            continue;
        }
        chain.push_back(std::move(next));
    }
    // The path names a folder itself ("." or ending in ".."): the save meets that folder.
    return Located{std::move(chain.back()), "."};
}

} // namespace korvo_studio_lib::platform
