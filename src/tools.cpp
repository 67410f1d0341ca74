/*
 * Locates the external programs that builds and flashes run. A path from the user's settings comes
 * first and is taken without a check; next comes a copy shipped with the application, which counts
 * only if its file is on disk; last comes a bare program name, or nothing for the toolchain.
 * shipped_dirs asks the application for the places to look, and the other functions take those
 * places as arguments. Nothing is cached here, so each lookup checks the disk again.
 */
#include "tools.h"

#include "platform/files.h"

namespace korvo_studio_lib::tools {

namespace {

// A regular file after following links; a directory or a dangling link does not count.
bool is_file_after_links(const std::filesystem::path& path)
{
    // The overload with an error code does not throw: a missing or unreadable path simply gives
    // false.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::optional<std::filesystem::path> present(std::filesystem::path candidate)
{
    if (is_file_after_links(candidate))
        return candidate;
    return std::nullopt;
}

Json path_or_null(const std::optional<std::filesystem::path>& path)
{
    if (!path)
        return nullptr;
    return platform::path_text(*path);
}

} // namespace

ShippedDirs shipped_dirs(const Application& application)
{
    // Either place stays unset when the application cannot name it, and the lookups that depend on
    // it then find nothing.
    ShippedDirs dirs;
    if (auto executable = application.executable_path(); executable && executable->has_parent_path())
        dirs.exe = executable->parent_path();
    if (auto resource = application.resource_dir())
        dirs.resource = *resource;
    return dirs;
}

std::optional<std::filesystem::path> shipped_korvo(const std::optional<std::filesystem::path>& resource)
{
    if (!resource)
        return std::nullopt;
    return present(*resource / "korvo" / "korvo");
}

std::optional<std::filesystem::path> shipped_toolchain(const std::optional<std::filesystem::path>& resource)
{
    if (!resource)
        return std::nullopt;
    // The compiler's presence vouches for the whole folder: with /r as resource, /r/toolchain is
    // returned only if /r/toolchain/bin/arm-none-eabi-gcc is a file, so an empty folder counts as
    // no toolchain.
    auto root = *resource / "toolchain";
    if (!is_file_after_links(root / "bin" / "arm-none-eabi-gcc"))
        return std::nullopt;
    return root;
}

std::optional<std::filesystem::path> shipped_probe_rs(const std::optional<std::filesystem::path>& exe)
{
    if (!exe)
        return std::nullopt;
    return present(*exe / "probe-rs");
}

settings::KorvoCommand resolve_korvo_command(const settings::KorvoCommand& configured, const ShippedDirs& dirs)
{
    settings::KorvoCommand command{configured.program, configured.args, configured.env};
    // Only the program is filled in; the configured arguments and environment stay, also with the
    // shipped korvo.
    if (command.program.empty()) {
        auto shipped = shipped_korvo(dirs.resource);
        command.program = shipped ? platform::path_text(*shipped) : "korvo";
    }
    return command;
}

settings::KorvoCommand korvo_command(const Application& application)
{
    return resolve_korvo_command(settings::load_settings(application).korvo, shipped_dirs(application));
}

// Appends without looking for duplicates: a name already in the list is overridden because the
// later pair wins.
void append_env(EnvList& list, const std::map<std::string, std::string>& env)
{
    for (const auto& [name, value] : env)
        list.emplace_back(name, value);
}

std::optional<std::string> resolve_toolchain(const settings::Settings& settings, const ShippedDirs& dirs)
{
    if (!settings.toolchain.empty())
        return settings.toolchain;
    if (auto shipped = shipped_toolchain(dirs.resource))
        return platform::path_text(*shipped);
    return std::nullopt;
}

std::string resolve_probe_rs(const settings::Settings& settings, const ShippedDirs& dirs)
{
    if (!settings.probe_rs.empty())
        return settings.probe_rs;
    if (auto shipped = shipped_probe_rs(dirs.exe))
        return platform::path_text(*shipped);
    return "probe-rs";
}

std::string project_file_argument(const std::string& kpj)
{
    // "-a.kpj" becomes "./-a.kpj", while "a.kpj" and an empty name pass unchanged.
    return kpj.starts_with('-') ? "./" + kpj : kpj;
}

// Reports shipped copies only, without the settings, so null does not mean that a tool cannot be
// run.
Json bundled_tools(const Application& application)
{
    auto dirs = shipped_dirs(application);
    return Json{{"korvo", path_or_null(shipped_korvo(dirs.resource))},
                {"toolchain", path_or_null(shipped_toolchain(dirs.resource))},
                {"probeRs", path_or_null(shipped_probe_rs(dirs.exe))}};
}

} // namespace korvo_studio_lib::tools
