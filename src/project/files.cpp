/*
 * Lists the open project as a bounded tree and reads, writes and creates its files by
 * project-relative path, answering JSON or a translated error. Except for read_source, which takes
 * an absolute path, the commands start from a copy of the open project, so its lock is not held
 * during disk work. A path then passes a check on its text and one for names that are not UTF-8;
 * writing and creating also locate the target folder by descriptor and act relative to it. Listing
 * recurses with one counter shared by all levels, then turns the nodes into JSON.
 */
#include "project/files.h"

#include "i18n/i18n.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "project/project.h"
#include "project/text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo_studio_lib::project {

namespace {

// Owns a directory stream, which may be null when opening failed, so callers test get() first.
// Closing the stream also closes the descriptor under it, which matters where one was handed over
// through fdopendir.
class DirectoryStream {
  public:
    explicit DirectoryStream(DIR* stream) : stream_(stream) {}
    ~DirectoryStream() {
        if (stream_)
            ::closedir(stream_);
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    DIR* get() const { return stream_; }

  private:
    DIR* stream_;
};

// One directory entry between reading and sorting. name is the repaired text the page sees and
// file_name the raw bytes; they differ only when the raw name is not UTF-8, and system calls need
// the raw one.
struct Entry {
    bool is_directory;
    bool is_link;
    std::string name;
    std::string sort_key;
    std::string file_name; // as the system gave it, for descending
};

// Brings the build path into the form list_tree gives its paths, since the two are compared as
// plain strings: "./build/" becomes "build". An empty result excludes nothing, because no listed
// path is empty.
std::string strip_build_path(std::string_view build_path) {
    while (build_path.starts_with("./"))
        build_path.remove_prefix(2);
    while (build_path.ends_with('/'))
        build_path.remove_suffix(1);
    return std::string(build_path);
}

// Built member by member: an initializer list would copy every subtree once more.
Json node_to_json(FileNode&& node) {
    Json object(Json::value_t::object);
    object.emplace("name", std::move(node.name));
    object.emplace("path", std::move(node.path));
    // Null marks something that is not a directory, while an empty folder gives an empty array.
    // The call back into file_nodes_to_json is what carries the conversion down the tree.
    object.emplace("children", node.children ? file_nodes_to_json(std::move(*node.children)) : Json(nullptr));
    // Only when set, so every other node keeps its three keys.
    if (node.outside)
        object.emplace("outside", true);
    if (node.not_utf8)
        object.emplace("notUtf8", true);
    return object;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Whether the folder holds an entry whose name is not UTF-8 and is listed as `shown`.
bool holds_lossy_name(const std::filesystem::path& folder, std::string_view shown) {
    DirectoryStream stream(::opendir(folder.c_str()));
    if (!stream.get())
        return false;
    while (const dirent* entry = ::readdir(stream.get())) {
        std::string_view raw = entry->d_name;
        // Validity is tested first because a name that really contains U+FFFD is valid UTF-8 and
        // can be opened as it stands.
        if (!platform::is_valid_utf8(raw) && platform::to_utf8_lossy(raw) == shown)
            return true;
    }
    return false;
}

// A listed path holding U+FFFD may stand for a name that is not UTF-8; taken literally it would
// name a file that does not exist, and a save would create a look-alike beside the real one.
std::expected<void, std::string> refuse_lossy_name(const std::filesystem::path& directory,
                                                   const std::string& relative) {
    if (relative.find(REPLACEMENT) == std::string::npos)
        return {};
    std::filesystem::path folder = directory;
    std::string_view rest = relative;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty() || component == ".")
            continue;
        std::filesystem::path next = folder / component;
        struct stat status;
        // Only a component with U+FFFD that does not exist literally is suspect. lstat counts a
        // dangling link as existing, so such a name is still taken as it is written.
        if (component.find(REPLACEMENT) != std::string_view::npos && ::lstat(next.c_str(), &status) != 0) {
            if (holds_lossy_name(folder, component))
                return std::unexpected(i18n::translate("project.notUtf8Name", {{"path", relative}}));
            // Nothing further down can exist either.
            return {};
        }
        folder = std::move(next);
    }
    return {};
}

} // namespace

// The path's string can carry a NUL in its middle, while c_str() hands the system only the part
// before it.
std::expected<void, std::string> refuse_nul(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected("file name contained an unexpected NUL byte");
    return {};
}

std::expected<std::filesystem::path, std::string> resolve_in_project(const std::filesystem::path& directory,
                                                                     const std::string& relative) {
    auto outside = [&] { return std::unexpected(i18n::translate("project.outside", {{"path", relative}})); };
    // An absolute right-hand side would make the path join below drop the directory altogether, so
    // it has to be refused before that.
    if (relative.empty() || relative.starts_with('/'))
        return outside();
    std::string_view rest = relative;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        // Whole components are compared, so "a..b" passes, while "src/../main.py" is refused even
        // though it would end up inside the project.
        if (component == "..")
            return outside();
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return directory / relative;
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& file,
                                                  const std::string& display) {
    auto checked = refuse_nul(file);
    // A refused path takes the same way out as a failed read, so both are reported as
    // "common.readFailed" under the display name.
    auto bytes = checked ? platform::read_file(file) : std::unexpected(checked.error());
    if (!bytes)
        return std::unexpected(
            i18n::translate("common.readFailed", {{"path", display}, {"error", bytes.error()}}));
    if (!platform::is_valid_utf8(*bytes))
        return std::unexpected(i18n::translate("project.notText", {{"path", display}}));
    return std::move(*bytes);
}

// Reads the whole folder first, then sorts, then descends, so the node cap cuts the tree in
// display order. The counter belongs to the caller and is passed down unchanged in identity; a
// fresh one per folder would turn the cap into a limit per folder. An error in a subfolder fails
// the whole listing.
std::expected<std::vector<FileNode>, std::string> list_tree(const std::filesystem::path& directory,
                                                            const std::string& prefix,
                                                            const std::string& excluded,
                                                            std::size_t& counter,
                                                            const std::filesystem::path& project,
                                                            bool lossy_prefix) {
    DirectoryStream stream(::opendir(directory.c_str()));
    if (!stream.get())
        return std::unexpected(platform::os_error_text(errno));

    std::vector<Entry> entries;
    while (true) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(platform::os_error_text(errno));
            break;
        }
        std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..")
            continue;
        std::string name = platform::to_utf8_lossy(raw);
        if (name.starts_with('.') || name == "__pycache__" || name == "node_modules")
            continue;
        bool is_directory = entry->d_type == DT_DIR;
        bool is_link = entry->d_type == DT_LNK;
        // Some file systems do not report a type. The lookup does not follow links, so a link to a
        // folder remains a link, as it does when the type is given.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            if (::fstatat(::dirfd(stream.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(platform::os_error_text(errno));
            is_directory = S_ISDIR(status.st_mode);
            is_link = S_ISLNK(status.st_mode);
        }
        std::string sort_key = lower_case(name);
        // The raw name is copied because the next readdir may overwrite its buffer. The sort key
        // was made before name is moved away.
        entries.push_back({is_directory, is_link, std::move(name), std::move(sort_key), std::string(raw)});
    }
    // Names that differ only in case, such as "A.py" and "a.py", have equal keys and keep the
    // order in which the system returned them.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.is_directory != b.is_directory)
            return a.is_directory;
        return a.sort_key < b.sort_key;
    });

    std::vector<FileNode> nodes;
    for (auto& entry : entries) {
        std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        // Skipped before counting, so a large build folder uses up none of the node cap and is
        // never entered.
        if (path == excluded)
            continue;
        // Past the system's limit nothing can name the entry or open it; like a folder past the
        // node cap it is left out, so the rest of the tree is still listed.
        if ((directory / entry.file_name).native().size() >= PATH_MAX)
            continue;
        // Entry 5000 is still listed and entry 5001 ends the loop. The counter stays above the
        // cap, so the callers' loops stop at their next countable entry too, while the folders
        // already begun are kept with the children found so far.
        if (++counter > MAX_LISTED_NODES)
            break;
        FileNode node{std::move(entry.name), std::move(path), std::nullopt};
        node.not_utf8 = lossy_prefix || !platform::is_valid_utf8(entry.file_name);
        // A link whose target cannot be resolved is marked as outside as well.
        if (entry.is_link) {
            // A loop of links leads nowhere that could be written either.
            auto real = platform::real_location(directory / entry.file_name);
            node.outside = !real || !platform::is_within(*real, project);
        }
        // Links never count as directories here, so the recursion cannot run in a circle through
        // them. The raw name is used to descend, the repaired path to label the children.
        if (entry.is_directory) {
            auto children =
                list_tree(directory / entry.file_name, node.path, excluded, counter, project, node.not_utf8);
            if (!children)
                return std::unexpected(children.error());
            node.children = std::move(*children);
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// Takes the nodes by value so that their strings and subtrees can be moved into the JSON.
Json file_nodes_to_json(std::vector<FileNode> nodes) {
    Json array(Json::value_t::array);
    array.get_ref<Json::array_t&>().reserve(nodes.size());
    for (auto& node : nodes)
        array.push_back(node_to_json(std::move(node)));
    return array;
}

namespace {

// Only the folder being cleaned is held open while its subfolders are visited, so a deep tree costs
// one descriptor per level.
void remove_leftovers_in(int folder, std::size_t& budget) {
    platform::remove_save_leftovers(folder);
    std::vector<std::string> subfolders;
    {
        // Opening "." gives the listing a descriptor of its own. The stream closes what it owns,
        // and the caller's folder must stay open for the openat calls below.
        platform::UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DirectoryStream stream(listing ? ::fdopendir(listing.get()) : nullptr);
        // The descriptor is released only after fdopendir has succeeded and the stream owns it.
        // Until then UniqueFd closes it on the early return; releasing it later would close it
        // twice.
        if (!stream.get())
            return;
        (void)listing.release();
        while (budget > 0) {
            const dirent* entry = ::readdir(stream.get());
            if (!entry)
                break;
            // Hidden and skipped entries use up budget too, since it limits the entries read, not
            // the folders visited.
            --budget;
            std::string_view name = entry->d_name;
            if (name.starts_with('.') || name == "__pycache__" || name == "node_modules")
                continue;
            // An unknown type is kept as a candidate: the open below demands a directory and
            // refuses a link, so anything else simply fails there.
            if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
                subfolders.emplace_back(name);
        }
    }
    for (const auto& name : subfolders) {
        platform::UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child)
            remove_leftovers_in(child.get(), budget);
    }
}

} // namespace

void remove_save_leftovers_below(const std::filesystem::path& directory) {
    platform::UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t budget = MAX_LISTED_NODES;
    if (folder)
        remove_leftovers_in(folder.get(), budget);
}

std::expected<Json, std::string> list_files(Current& current) {
    auto project = current_project(current);
    if (!project)
        return std::unexpected(project.error());
    std::string excluded = strip_build_path(project->build_path);
    std::size_t counter = 0;
    // list_tree compares the real location of links with this path, so the project folder has to
    // be resolved in the same way.
    auto real = platform::real_location(project->dir);
    if (!real)
        return std::unexpected(i18n::translate("project.listFailed", {{"error", real.error()}}));
    auto nodes = list_tree(project->dir, "", excluded, counter, *real);
    if (!nodes)
        return std::unexpected(i18n::translate("project.listFailed", {{"error", nodes.error()}}));
    return file_nodes_to_json(std::move(*nodes));
}

namespace {

// The directory travels along with the joined path because locate_beneath needs the root and the
// relative path separately.
struct ProjectFile {
    std::filesystem::path dir;
    std::filesystem::path file;
};

// The open project's file at a project-relative path, and the project's directory.
std::expected<ProjectFile, std::string> open_project_file(Current& current, const std::string& path) {
    auto project = current_project(current);
    if (!project)
        return std::unexpected(project.error());
    // The text check comes first: the search for lossy names looks on disk, and must not be led
    // out of the project by "..".
    auto file = resolve_in_project(project->dir, path);
    if (!file)
        return std::unexpected(file.error());
    if (auto named = refuse_lossy_name(project->dir, path); !named)
        return std::unexpected(named.error());
    return ProjectFile{std::move(project->dir), std::move(*file)};
}

} // namespace

// Links are followed wherever they lead, so a file marked as outside can still be read; write_file
// is where such a path is refused.
std::expected<Json, std::string> read_file(Current& current, const std::string& path) {
    auto file = open_project_file(current, path);
    if (!file)
        return std::unexpected(file.error());
    auto text = read_text(file->file, path);
    if (!text)
        return std::unexpected(text.error());
    return std::move(*text);
}

std::expected<Json, std::string> read_source(const std::string& path) {
    std::string_view name = path;
    // Trailing slashes are dropped so that "/lib/a.py/" is judged by "a.py". A lone "/" is kept
    // and ends up with no extension.
    while (name.size() > 1 && name.ends_with('/'))
        name.remove_suffix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    // A leading dot starts no extension, so "/lib/.py" is refused. The comparison below is
    // case-sensitive, so "/lib/A.PY" is refused too.
    std::string_view extension =
        dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
    if (!path.starts_with('/') || (extension != "py" && extension != "pyi"))
        return std::unexpected(i18n::translate("project.onlyPython", {{"path", path}}));
    auto text = read_text(path, path);
    if (!text)
        return std::unexpected(text.error());
    return std::move(*text);
}

std::expected<Json, std::string> write_file(Current& current, const std::string& path,
                                            std::string_view content) {
    auto target = open_project_file(current, path);
    if (!target)
        return std::unexpected(target.error());
    auto save_failed = [&](const std::string& error) {
        return std::unexpected(i18n::translate("common.saveFailed", {{"path", path}, {"error", error}}));
    };
    if (auto checked = refuse_nul(target->file); !checked)
        return save_failed(checked.error());
    // Found once, name by name below the project folder, and written relative to the folder found:
    // a link swapped in meanwhile cannot move the write out of the project.
    auto place = platform::locate_beneath(target->dir, path, platform::MissingFolders::fail,
                                          platform::LastLink::follow);
    // Leaving the project is told apart from a system failure, as only the latter has an error
    // number to report.
    if (!place && place.error().outside)
        return std::unexpected(i18n::translate("project.outside", {{"path", path}}));
    if (!place)
        return save_failed(platform::os_error_text(place.error().error_number));
    // Through a temporary file, so a full disk or a crash mid-write leaves the old text whole.
    if (auto written = platform::replace_file_in(place->folder.get(), place->name, content); !written)
        return save_failed(written.error());
    // JSON null is the answer of a command that has nothing to return.
    return nullptr;
}

std::expected<Json, std::string> create_file(Current& current, const std::string& path) {
    auto target = open_project_file(current, path);
    if (!target)
        return std::unexpected(target.error());
    const std::filesystem::path& file = target->file;
    if (auto checked = refuse_nul(file); !checked)
        return std::unexpected(
            i18n::translate("common.createFailed", {{"path", path}, {"error", checked.error()}}));

    // A linked folder on the way that leads out of the project is met before any folder below it
    // is made.
    auto place = platform::locate_beneath(target->dir, path, platform::MissingFolders::create,
                                          platform::LastLink::keep);
    if (!place && place.error().outside)
        return std::unexpected(i18n::translate("project.outside", {{"path", path}}));
    if (!place) {
        // The parent of "src/" is the project folder, not src itself.
        std::string native = file.native();
        // For "/p/src/" parent_path would give "/p/src"; with the slash removed it gives "/p".
        while (native.size() > 1 && native.ends_with('/'))
            native.pop_back();
        std::filesystem::path parent = std::filesystem::path(native).parent_path();
        return std::unexpected(i18n::translate(
            "common.mkdirFailed", {{"path", platform::path_text(parent)},
                                   {"error", platform::os_error_text(place.error().error_number)}}));
    }

    // O_EXCL makes the existence check and the creation one step, so a file that appears in
    // between is reported, not truncated. It also refuses a link under that name, even a dangling
    // one.
    platform::UniqueFd fd(::openat(place->folder.get(), place->name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        // Saved at once, because the calls that build the message may change errno.
        int error = errno;
        if (error == EEXIST)
            return std::unexpected(i18n::translate("common.exists", {{"path", path}}));
        return std::unexpected(i18n::translate("common.createFailed",
                                               {{"path", path}, {"error", platform::os_error_text(error)}}));
    }
    return nullptr;
}

} // namespace korvo_studio_lib::project
