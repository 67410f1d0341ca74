#pragma once

// Finding a file below a folder so that what is found stays found: every name is looked up once,
// relative to the folder found before it, so a link swapped in between the check and the write
// cannot move the write somewhere else.

#include "platform/unique_fd.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvo_studio_lib::platform {

// Where a file lies: the folder that holds it, open, and its name in it.
struct Located {
    UniqueFd folder;
    std::string name;
};

// Why a path could not be located: it leads out of the root, or a system error.
struct LocateFailure {
    bool outside = false;
    int error_number = 0;
};

enum class MissingFolders { fail, create };
enum class LastLink { follow, keep };

// The file at the "/"-separated `relative` below `root`. A link on the way (and the last name's
// own, with LastLink::follow) is followed where it leads inside root, whether it is relative,
// absolute, or climbs out and back in, and fails as outside where it leads out. Missing folders on
// the way fail with ENOENT, or are made (0777 before the umask). The last name need not exist;
// what is wrong with it is left to the call that uses it. A path ending in "/" keeps that "/" on
// the name, so only a folder answers to it.
std::expected<Located, LocateFailure> locate_beneath(const std::filesystem::path& root,
                                                     std::string_view relative, MissingFolders folders,
                                                     LastLink last);

} // namespace korvo_studio_lib::platform
