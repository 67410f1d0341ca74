#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvo_studio_lib::platform {

// Writes every byte (interrupted writes are repeated; a write that accepts nothing is an error, so
// a descriptor that takes no more fails instead of spinning).
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

} // namespace korvo_studio_lib::platform
