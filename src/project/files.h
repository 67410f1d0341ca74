#pragma once

// The open project's files as the page sees them: a bounded tree, and reads and writes by
// project-relative path.

#include "lib/application.h"
#include "project/current.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_studio_lib::project {

// Listings stop here, counted over the whole tree.
inline constexpr std::size_t MAX_LISTED_NODES = 5000;

struct FileNode {
    std::string name;
    // Project-relative, "/"-separated.
    std::string path;
    // Only real directories have children; a link to a folder is listed as a file.
    std::optional<std::vector<FileNode>> children;
    // A link whose real location lies outside the project: the page opens what it reaches
    // read-only, since writes there are refused.
    bool outside = false;
    // The name, or a folder's above it, is not UTF-8: the listed path cannot name the file back,
    // so the page does not open it.
    bool not_utf8 = false;
};

// A path with a NUL byte would be cut short there by every system call and name another file, so
// it is refused with this text wherever it would reach one.
std::expected<void, std::string> refuse_nul(const std::filesystem::path& path);

// The project directory joined with a relative path, or "project.outside" for an empty path, an
// absolute one or one that climbs with "..". The check is on the text alone; writes also check
// where the path really leads, name by name (platform::locate_beneath).
std::expected<std::filesystem::path, std::string> resolve_in_project(const std::filesystem::path& directory,
                                                                     const std::string& relative);

// A whole file as UTF-8 text; `display` names it in the messages.
std::expected<std::string, std::string> read_text(const std::filesystem::path& file,
                                                  const std::string& display);

// The entries under `directory`, folders first, by lower-case name; hidden entries, __pycache__,
// node_modules and the path `excluded` are left out. Links are marked when they lead out of
// `project` (a real location), and when a name on the way is not UTF-8 (`lossy_prefix`: one above
// `directory` is not). Entries past the system's path limit are left out. Fails with the system's
// error text.
std::expected<std::vector<FileNode>, std::string> list_tree(const std::filesystem::path& directory,
                                                            const std::string& prefix,
                                                            const std::string& excluded,
                                                            std::size_t& counter,
                                                            const std::filesystem::path& project,
                                                            bool lossy_prefix = false);

// Removes what saves that died left in the folders the tree shows (links not followed), looking
// at no more entries than a listing holds. Failures are ignored: the leftovers are only clutter.
void remove_save_leftovers_below(const std::filesystem::path& directory);

Json file_nodes_to_json(std::vector<FileNode> nodes);

// Command bodies.
std::expected<Json, std::string> list_files(Current& current);
std::expected<Json, std::string> read_file(Current& current, const std::string& path);
std::expected<Json, std::string> read_source(const std::string& path);
std::expected<Json, std::string> write_file(Current& current, const std::string& path,
                                            std::string_view content);
std::expected<Json, std::string> create_file(Current& current, const std::string& path);

} // namespace korvo_studio_lib::project
