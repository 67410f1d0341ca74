/*
 * Creates a project file with its starter source on request, and moves the open project's file to
 * another name in the same folder. Both operations trim the requested name and check it before
 * they change anything on disk. Creation opens files exclusively, so what already exists stays
 * untouched. Renaming works on a copy of the current record, chooses the rename call by whether
 * both names lead to one file, then updates the recent list and replaces the shared record under
 * its mutex.
 */
#include "project/create.h"

#include "i18n/i18n.h"
#include "kpj/kpj.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "project/files.h"
#include "project/project.h"
#include "project/text.h"
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo_studio_lib::project {

namespace json = platform::json;

namespace {

constexpr std::string_view KPJ_SUFFIX = ".kpj";

// The byte is unsigned so that UTF-8 bytes from 0x80 up pass. As negative signed chars they would
// fall below 0x20 and count as control characters.
bool is_forbidden(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\' || byte == ':';
}

// U+0080 to U+009F, written as C2 80 to C2 9F.
bool is_c1_control(std::string_view text, std::size_t at) {
    // The bound check comes before the second byte is read, so a stem ending in a lone C2 stays
    // inside the view. C2 85 matches, while C2 A9 is an ordinary character and does not.
    return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
           static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

// One write may take fewer bytes than offered, so the accepted part is dropped and the rest
// offered again: if 4 of 10 bytes are taken, the next call gets 6. Empty input succeeds without a
// system call.
std::expected<void, std::string> write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            // An interrupted call has taken nothing, so the same bytes are simply offered again.
            if (errno == EINTR)
                continue;
            return std::unexpected(platform::os_error_text(errno));
        }
        // Without this, a call that takes nothing would leave the view unchanged and the loop
        // would never end.
        if (count == 0)
            return std::unexpected("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

enum class Created { New, Existed };

// Creates the file only when nothing is at its path yet, and fills it.
std::expected<Created, std::string> create_exclusive(const std::filesystem::path& path,
                                                     std::string_view content, const std::string& display) {
    auto failed = [&](const std::string& error) {
        return std::unexpected(i18n::translate("common.writeFailed", {{"path", display}, {"error", error}}));
    };
    // O_CREAT with O_EXCL makes the existence test and the creation one step, so no other process
    // can slip a file in between. A symbolic link at the path counts as existing, even a dangling
    // one.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
        // An existing file is a result, not an error, because the caller decides: create_project
        // refuses an existing project file but accepts an existing main.py.
        if (errno == EEXIST)
            return Created::Existed;
        return failed(platform::os_error_text(errno));
    }
    if (auto written = write_whole(fd.get(), content); !written)
        return failed(written.error());
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not return that error.
    if (::close(fd.release()) != 0)
        return failed(platform::os_error_text(errno));
    return Created::New;
}

// Resolving needs an existing path. The error-code overload turns a failure into an empty result
// instead of an exception.
std::optional<std::filesystem::path> canonical_or_nothing(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return resolved;
}

} // namespace

std::expected<NewProject, std::string> new_project_from_value(const json::Value& value) {
    static constexpr json::Field fields[] = {{"dir"}, {"kpj"}, {"chip"}, {"rcc"}};
    auto record = json::read_record(value, "struct NewProject", fields);
    if (!record)
        return std::unexpected(record.error());
    NewProject project;
    // These pointers follow the order of `fields`, so one index picks both the JSON value and its
    // destination: 1 reads "kpj" into project.kpj. Reordering one list means reordering the other,
    // and the fixed index 3 for rcc.
    std::string* texts[] = {&project.dir, &project.kpj, &project.chip};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!(*record)[i])
            return std::unexpected(record->missing(i));
        auto text = json::as_string(*(*record)[i]);
        if (!text)
            return std::unexpected(text.error());
        *texts[i] = std::move(*text);
    }
    if (!(*record)[3])
        return std::unexpected(record->missing(3));
    if (!(*record)[3]->is_object())
        return std::unexpected(json::invalid_type(*(*record)[3], "a map"));
    project.rcc = json::to_json(*(*record)[3]);
    return project;
}

std::expected<void, std::string> check_kpj_name(std::string_view name) {
    // The size must exceed the suffix, so ".kpj" itself (4 > 4 is false) is refused.
    bool usable = name.size() > KPJ_SUFFIX.size() && name.ends_with(KPJ_SUFFIX) && !name.starts_with('.');
    // "demo.kpj" gives 8 - 4 = 4 and the stem "demo". An unusable name gets an empty stem, as
    // subtracting from a size below 4 would wrap around.
    std::string_view stem = name.substr(0, usable ? name.size() - KPJ_SUFFIX.size() : 0);
    for (std::size_t at = 0; usable && at < stem.size(); ++at)
        usable = !is_forbidden(static_cast<unsigned char>(stem[at])) && !is_c1_control(stem, at);
    if (!usable)
        return std::unexpected(i18n::translate("project.badKpj", {{"name", quoted_literal(name)}}));
    return {};
}

std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    // These errors can mean that the flag or the call is not supported here, so the link route is
    // tried. Others, EEXIST among them, are final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return std::unexpected(errno);
    // A file system that cannot refuse to replace in a rename still refuses in a link.
    if (::link(from.c_str(), to.c_str()) != 0)
        return std::unexpected(errno);
    // After the link, both names lead to the same file. If the old one cannot be removed, the new
    // one is taken away again, so that a failed rename does not leave two names.
    if (::unlink(from.c_str()) != 0) {
        // Saved first, because the clean-up call may overwrite errno.
        int error = errno;
        ::unlink(to.c_str());
        return std::unexpected(error);
    }
    return {};
}

std::expected<Json, std::string> create_project(const NewProject& project) {
    std::string name(trim_white_space(project.kpj));
    if (auto checked = check_kpj_name(name); !checked)
        return std::unexpected(checked.error());
    std::filesystem::path directory(std::string(trim_white_space(project.dir)));
    if (directory.empty())
        return std::unexpected(i18n::translate("project.pickDir"));
    auto made = refuse_nul(directory);
    // Runs only for a path without NUL. Both failures end in the same message below.
    if (made)
        made = platform::create_directories(directory);
    if (!made)
        return std::unexpected(i18n::translate(
            "common.mkdirFailed", {{"path", platform::path_text(directory)}, {"error", made.error()}}));

    kpj::KpjSettings settings{.chip = project.chip, .entry = "main.py", .rcc = project.rcc, .build = {}};
    // The text is built before the file is created, so settings that cannot be written leave no
    // empty project file behind.
    auto text = kpj::edit_kpj("", settings);
    if (!text)
        return std::unexpected(text.error());

    std::filesystem::path kpj_path = directory / name;
    auto created = create_exclusive(kpj_path, *text, name);
    if (!created)
        return std::unexpected(created.error());
    // Returning here also keeps main.py from being created beside somebody's existing project.
    if (*created == Created::Existed)
        return std::unexpected(i18n::translate("common.exists", {{"path", platform::path_text(kpj_path)}}));

    // A main.py already there is the user's work: it stays as it is.
    if (auto main = create_exclusive(directory / "main.py", STARTER_MAIN, "main.py"); !main)
        return std::unexpected(main.error());
    return platform::path_text(kpj_path);
}

std::expected<Json, std::string> rename_project(Application& application, Current& current,
                                                const std::string& kpj) {
    auto record = current_project(current);
    if (!record)
        return std::unexpected(record.error());
    std::string name(trim_white_space(kpj));
    if (auto checked = check_kpj_name(name); !checked)
        return std::unexpected(checked.error());

    std::filesystem::path old_path = record->dir / record->kpj;
    std::filesystem::path new_path = record->dir / name;

    // An unchanged name skips both rename branches and leaves error at 0, but the project is still
    // read again and returned.
    bool same_path = old_path == new_path;
    bool same_file = same_path;
    if (!same_path) {
        struct stat status;
        // A failed stat is not reported, since the rename below meets the obstacle itself: a
        // dangling link at the new name fails stat, yet the rename still answers EEXIST.
        if (::stat(new_path.c_str(), &status) == 0) {
            auto old_canonical = canonical_or_nothing(old_path);
            auto new_canonical = canonical_or_nothing(new_path);
            // Both must have resolved, otherwise two failures would compare as equal.
            same_file = old_canonical && new_canonical && *old_canonical == *new_canonical;
            if (!same_file)
                return std::unexpected(i18n::translate("common.exists", {{"path", name}}));
        }
    }

    int error = 0;
    if (same_file && !same_path) {
        // The new name leads to the file being renamed (a change of letter case on a file system
        // that ignores case), so no other file can be lost.
        if (::rename(old_path.c_str(), new_path.c_str()) != 0)
            error = errno;
    } else if (!same_path) {
        // A file that appears under the new name after the check above is never replaced.
        if (auto moved = rename_no_replace(old_path, new_path); !moved)
            error = moved.error();
        if (error == EEXIST)
            return std::unexpected(i18n::translate("common.exists", {{"path", name}}));
    }
    if (error != 0)
        return std::unexpected(i18n::translate(
            "project.renameFailed", {{"path", record->kpj}, {"error", platform::os_error_text(error)}}));

    // Runs only once the file has its new name. A failed save is ignored, as the rename itself has
    // already succeeded.
    auto state = state::read_state(application);
    state::rename_recent(state, platform::path_text(old_path), platform::path_text(new_path));
    (void)state::save_state(application, state);

    // Read again from the new path so that kpj and name follow the new file name.
    auto renamed_project = read_project(new_path);
    if (!renamed_project)
        return std::unexpected(renamed_project.error());
    {
        // The lock covers just the assignment, so readers of the current project do not wait for
        // the disk.
        std::lock_guard lock(current.mutex);
        current.project = *renamed_project;
    }
    return resolve_project(renamed_project);
}

} // namespace korvo_studio_lib::project
