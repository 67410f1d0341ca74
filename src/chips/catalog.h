#pragma once

#include "lib/application.h"

#include <mutex>
#include <optional>
#include <string>

namespace korvo_studio_lib::chips {

// The last chip catalog korvo gave, for the exact command that gave it.
struct Catalog {
    std::mutex mutex;
    std::optional<std::string> command_key;
    std::optional<Json> catalog;
};

} // namespace korvo_studio_lib::chips
