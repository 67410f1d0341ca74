#include "project/files.h"

#include "i18n/i18n.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "project/project.h"
#include "project/text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo_studio_lib::project {

namespace {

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

struct Entry {
    bool is_directory;
    bool is_link;
    std::string name;
    std::string sort_key;
    std::string file_name; // as the system gave it, for descending
};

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
    object.emplace("children", node.children ? file_nodes_to_json(std::move(*node.children)) : Json(nullptr));
    // Only when set, so every other node keeps its three keys.
    if (node.outside)
        object.emplace("outside", true);
    return object;
}

} // namespace

std::expected<void, std::string> refuse_nul(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected("file name contained an unexpected NUL byte");
    return {};
}

std::expected<std::filesystem::path, std::string> resolve_in_project(const std::filesystem::path& directory,
                                                                     const std::string& relative) {
    auto outside = [&] { return std::unexpected(i18n::translate("project.outside", {{"path", relative}})); };
    if (relative.empty() || relative.starts_with('/'))
        return outside();
    std::string_view rest = relative;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        if (component == "..")
            return outside();
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return directory / relative;
}

std::expected<bool, std::string> is_really_inside(const std::filesystem::path& directory,
                                                  const std::filesystem::path& file) {
    auto base = platform::real_location(directory);
    if (!base)
        return std::unexpected(base.error());
    auto real = platform::real_location(file);
    if (!real)
        return std::unexpected(real.error());
    return platform::is_within(*real, *base);
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& file,
                                                  const std::string& display) {
    auto checked = refuse_nul(file);
    auto bytes = checked ? platform::read_file(file) : std::unexpected(checked.error());
    if (!bytes)
        return std::unexpected(
            i18n::translate("common.readFailed", {{"path", display}, {"error", bytes.error()}}));
    if (!platform::is_valid_utf8(*bytes))
        return std::unexpected(i18n::translate("project.notText", {{"path", display}}));
    return std::move(*bytes);
}

std::expected<std::vector<FileNode>, std::string> list_tree(const std::filesystem::path& directory,
                                                            const std::string& prefix,
                                                            const std::string& excluded,
                                                            std::size_t& counter,
                                                            const std::filesystem::path& project) {
    DirectoryStream stream(::opendir(directory.c_str()));
    if (!stream.get())
        return std::unexpected(platform::os_error_text(errno));

    std::vector<Entry> entries;
    while (true) {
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
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            if (::fstatat(::dirfd(stream.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(platform::os_error_text(errno));
            is_directory = S_ISDIR(status.st_mode);
            is_link = S_ISLNK(status.st_mode);
        }
        std::string sort_key = lower_case(name);
        entries.push_back({is_directory, is_link, std::move(name), std::move(sort_key), std::string(raw)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.is_directory != b.is_directory)
            return a.is_directory;
        return a.sort_key < b.sort_key;
    });

    std::vector<FileNode> nodes;
    for (auto& entry : entries) {
        std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        if (path == excluded)
            continue;
        if (++counter > MAX_LISTED_NODES)
            break;
        FileNode node{std::move(entry.name), std::move(path), std::nullopt};
        if (entry.is_link) {
            // A loop of links leads nowhere that could be written either.
            auto real = platform::real_location(directory / entry.file_name);
            node.outside = !real || !platform::is_within(*real, project);
        }
        if (entry.is_directory) {
            auto children = list_tree(directory / entry.file_name, node.path, excluded, counter, project);
            if (!children)
                return std::unexpected(children.error());
            node.children = std::move(*children);
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

Json file_nodes_to_json(std::vector<FileNode> nodes) {
    Json array(Json::value_t::array);
    array.get_ref<Json::array_t&>().reserve(nodes.size());
    for (auto& node : nodes)
        array.push_back(node_to_json(std::move(node)));
    return array;
}

std::expected<Json, std::string> list_files(Current& current) {
    auto project = current_project(current);
    if (!project)
        return std::unexpected(project.error());
    std::string excluded = strip_build_path(project->build_path);
    std::size_t counter = 0;
    auto real = platform::real_location(project->dir);
    if (!real)
        return std::unexpected(i18n::translate("project.listFailed", {{"error", real.error()}}));
    auto nodes = list_tree(project->dir, "", excluded, counter, *real);
    if (!nodes)
        return std::unexpected(i18n::translate("project.listFailed", {{"error", nodes.error()}}));
    return file_nodes_to_json(std::move(*nodes));
}

namespace {

struct ProjectFile {
    std::filesystem::path dir;
    std::filesystem::path file;
};

// The open project's file at a project-relative path, and the project's directory.
std::expected<ProjectFile, std::string> open_project_file(Current& current, const std::string& path) {
    auto project = current_project(current);
    if (!project)
        return std::unexpected(project.error());
    auto file = resolve_in_project(project->dir, path);
    if (!file)
        return std::unexpected(file.error());
    return ProjectFile{std::move(project->dir), std::move(*file)};
}

} // namespace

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
    while (name.size() > 1 && name.ends_with('/'))
        name.remove_suffix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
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
    auto written = refuse_nul(target->file);
    if (written) {
        auto inside = is_really_inside(target->dir, target->file);
        if (inside && !*inside)
            return std::unexpected(i18n::translate("project.outside", {{"path", path}}));
        // Through a temporary file, so a full disk or a crash mid-write leaves the old text whole.
        written = inside ? platform::replace_file(target->file, content) : std::unexpected(inside.error());
    }
    if (!written)
        return std::unexpected(
            i18n::translate("common.saveFailed", {{"path", path}, {"error", written.error()}}));
    return nullptr;
}

std::expected<Json, std::string> create_file(Current& current, const std::string& path) {
    auto target = open_project_file(current, path);
    if (!target)
        return std::unexpected(target.error());
    const std::filesystem::path& file = target->file;
    // Checked before any folder is made: a linked folder on the way may lead out of the project.
    if (refuse_nul(file)) {
        auto inside = is_really_inside(target->dir, file);
        if (!inside)
            return std::unexpected(
                i18n::translate("common.createFailed", {{"path", path}, {"error", inside.error()}}));
        if (!*inside)
            return std::unexpected(i18n::translate("project.outside", {{"path", path}}));
    }

    // The parent of "src/" is the project folder, not src itself.
    std::string native = file.native();
    while (native.size() > 1 && native.ends_with('/'))
        native.pop_back();
    std::filesystem::path parent = std::filesystem::path(native).parent_path();
    auto made = refuse_nul(parent);
    if (made)
        made = platform::create_directories(parent);
    if (!made)
        return std::unexpected(i18n::translate(
            "common.mkdirFailed", {{"path", platform::path_text(parent)}, {"error", made.error()}}));

    if (auto checked = refuse_nul(file); !checked)
        return std::unexpected(
            i18n::translate("common.createFailed", {{"path", path}, {"error", checked.error()}}));
    platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
        int error = errno;
        if (error == EEXIST)
            return std::unexpected(i18n::translate("common.exists", {{"path", path}}));
        return std::unexpected(i18n::translate("common.createFailed",
                                               {{"path", path}, {"error", platform::os_error_text(error)}}));
    }
    return nullptr;
}

} // namespace korvo_studio_lib::project
