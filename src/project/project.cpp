/*
 * Turns a project file into a Project record, keeps the open one in Current and answers it as
 * JSON. Opening resolves the path, reads the record, stores it under the mutex, clears save
 * leftovers and then updates the recent list. Other commands work on copies taken under the same
 * mutex.
 */
#include "project/project.h"

#include "i18n/i18n.h"
#include "kpj/kpj.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "project/files.h"
#include "state.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace korvo_studio_lib::project {

namespace {

// The last component as the file system names it; empty for a root or a trailing "..".
std::string file_name(const std::filesystem::path& path) {
    // A path ending in a slash has an empty filename as well, so it gives an empty name.
    std::string name = path.filename().native();
    return name == ".." || name == "." ? std::string() : name;
}

// The name without its last extension; a leading dot starts no extension.
std::string file_stem(const std::string& name) {
    // ".." must be caught first, since cutting at its last dot would leave ".". Otherwise
    // "blink.v2.kpj" gives "blink.v2".
    if (name == "..")
        return name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

std::expected<std::filesystem::path, std::string> canonical(const std::string& path) {
    if (auto checked = refuse_nul(path); !checked)
        return std::unexpected(checked.error());
    // With a null buffer realpath allocates the result itself, so it has to be released with free.
    // It fails when the file does not exist.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::unexpected(platform::os_error_text(errno));
    return std::filesystem::path(resolved.get());
}

} // namespace

Current& current_state(Application& application) {
    return application.states().get<Current>("current");
}

// The copy is made before the lock is released, so the caller can use it while another project is
// being opened.
std::expected<Project, std::string> current_project(Current& current) {
    std::lock_guard lock(current.mutex);
    if (!current.project)
        return std::unexpected(i18n::translate("project.notOpen"));
    return *current.project;
}

std::expected<Project, std::string> read_project(const std::filesystem::path& path) {
    auto text = platform::read_text_file(path);
    if (!text)
        return std::unexpected(i18n::translate(
            "common.readFailed", {{"path", platform::path_text(path)}, {"error", text.error()}}));

    // Text that does not parse gives an empty settings object, so each value below falls back to
    // its default.
    kpj::KpjProject keys = kpj::kpj_project_from_text(*text).value_or(kpj::KpjProject{});

    if (path.relative_path().empty())
        return std::unexpected(i18n::translate("project.noDir"));
    std::string name = file_name(path);
    // "/work/blink.kpj" gives dir "/work", kpj "blink.kpj" and name "blink". The directory keeps
    // its raw bytes for system calls; the two names are repaired for display.
    return Project{
        .dir = path.parent_path(),
        .kpj = platform::to_utf8_lossy(name),
        .name = platform::to_utf8_lossy(file_stem(name)),
        .chip = keys.chip.value_or(""),
        .entry = keys.entry.value_or(std::string(DEFAULT_ENTRY)),
        .build_path = keys.build_path.value_or(std::string(DEFAULT_BUILD_PATH)),
    };
}

// Takes the expected itself, so a failed read passes through with its own message.
std::expected<Json, std::string> resolve_project(const std::expected<Project, std::string>& project) {
    if (!project)
        return std::unexpected(project.error());
    if (!platform::is_valid_utf8(project->dir.native()))
        return std::unexpected("path contains invalid UTF-8 characters");
    return Json{{"dir", project->dir.native()}, {"kpj", project->kpj},
                {"name", project->name},        {"chip", project->chip},
                {"entry", project->entry},      {"buildPath", project->build_path}};
}

std::expected<Json, std::string> open_project(Application& application, Current& current,
                                              const std::string& path) {
    auto resolved = canonical(path);
    if (!resolved)
        return std::unexpected(
            i18n::translate("common.openFailed", {{"path", path}, {"error", resolved.error()}}));

    // Read before the lock is taken: a file that cannot be read leaves the previously open project
    // in place.
    auto project = read_project(*resolved);
    if (!project)
        return std::unexpected(project.error());
    {
        std::lock_guard lock(current.mutex);
        // Copied, not moved, because the record is still needed for the cleanup and the reply.
        current.project = *project;
    }
    remove_save_leftovers_below(project->dir);

    // The recent list is a convenience: a configuration folder that cannot be written must not
    // keep the project from opening.
    auto state = state::read_state(application);
    state::remember_recent(state, platform::path_text(*resolved));
    (void)state::save_state(application, state);

    return resolve_project(project);
}

} // namespace korvo_studio_lib::project
