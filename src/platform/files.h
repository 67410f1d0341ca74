#pragma once

// File access with the error texts users see: the system's description of the error number
// followed by " (os error N)", as every message that quotes a failed system call shows it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvo_studio_lib::platform {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// A path's bytes as text for messages and replies.
std::string path_text(const std::filesystem::path& path);

// The most read_file reads: eight times a 10 000-line source of full 100-column lines. A larger
// file is no source a person edits, and the editor and the reply that carries it would take many
// times its size in memory.
inline constexpr std::size_t MAX_READ_BYTES = 8u << 20;

// Reads a regular file (links followed) of at most MAX_READ_BYTES; anything else (a device, a
// FIFO, a socket, a directory, a larger file) is refused with a reason, without reading it.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Reads a file that must hold UTF-8 text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Creates a directory and its missing parents (0777 before the umask).
std::expected<void, std::string> create_directories(const std::filesystem::path& directory);

// Replaces a file's whole content so that a failed or interrupted write leaves the old file whole:
// the text goes to a hidden temporary file in the same folder, is flushed to disk and renamed over
// the target, taking the old file's permission bits, owner and group. A new file gets 0666 before
// the umask. A file the user may not write is refused as a plain write refuses it. A file that
// other names link to, or that another user owns, is written in place so that every name sees the
// new text and the owner stays; so is one where the folder takes no new file (no write
// permission, read-only, out of quota) or that cannot be renamed over (mounted on its own). The
// plain write is not atomic.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content);
// The same for the file `name` in an open folder, where a link at the name is replaced, not
// followed: for callers that resolved the path themselves, so that nothing swapped in afterwards
// moves the write elsewhere.
std::expected<void, std::string> replace_file_in(int folder, const std::string& name,
                                                 std::string_view content);
// The same as replace_file, but a link at the path is replaced by the new file instead of followed,
// and there is no plain write to fall back on: for output that must land at this path and nowhere
// else.
std::expected<void, std::string> replace_path(const std::filesystem::path& path, std::string_view content);

// The most entries of one folder looked through for leftovers, so a huge folder costs a save no
// more than a bounded listing.
inline constexpr std::size_t MAX_LEFTOVER_SCAN = 10000;
// Removes the temporary files that saves into the folder left behind when they died: each save
// holds a lock on its temporary file until it is renamed, and the system drops the lock with the
// process, so one that nobody holds belongs to a save that is over. Failures are ignored.
void remove_save_leftovers(int folder);

// Where an absolute path really leads: every link on the way is followed, a dangling one too (a
// write through it would create its target); the part that does not exist is kept as written.
// Fails only for a loop of links.
std::expected<std::filesystem::path, std::string> real_location(const std::filesystem::path& path);
// Whether `path` is `directory` or lies below it, comparing whole components.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& directory);

// How files are flushed to disk; tests put a failing one in its place.
extern int (*flush_to_disk)(int fd);

} // namespace korvo_studio_lib::platform
