/*
 * Finds the program's folders from the environment, the user database and the place of the running
 * binary. Each function returns a path or an error text. The configuration lookup falls back on
 * the home lookup, while the resource lookup takes the executable path from its caller.
 */
#include "lib/directories.h"

#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace korvo_studio_lib {

std::expected<std::filesystem::path, std::string> resolve_home_dir()
{
    // An empty HOME counts as unset, and the passwd entry of the current user is tried next.
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::filesystem::path(entry->pw_dir);
    return std::unexpected("could not determine the home directory");
}

std::expected<std::filesystem::path, std::string> resolve_config_dir()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::filesystem::path(config) / application_identifier;
    auto home = resolve_home_dir();
    if (!home)
        return std::unexpected(home.error());
    return *home / ".config" / application_identifier;
}

std::expected<std::filesystem::path, std::string> resolve_executable_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(platform::os_error_text(error.value()));
    return path;
}

std::expected<std::filesystem::path, std::string> resolve_resource_dir(const std::filesystem::path& executable)
{
    auto directory = executable.parent_path();
    // With an error_code a failed check yields false instead of throwing, so the next candidate is
    // tried.
    std::error_code error;
    if (std::filesystem::is_directory(directory / "resources", error))
        return directory / "resources";
    // For /usr/bin/app this gives /usr/share/korvo-studio.
    auto installed = directory.parent_path() / "share" / "korvo-studio";
    if (std::filesystem::is_directory(installed, error))
        return installed;
    return std::unexpected("no resource directory beside " + platform::path_text(executable));
}

} // namespace korvo_studio_lib
