#pragma once

// The chips a project can target, as the korvo tool lists them, with a one-entry cache keyed by
// the exact command that listed them.

#include "lib/application.h"
#include "settings.h"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvo_studio_lib::chips {

// The newest korvo this program knows.
inline constexpr std::string_view MAX_KORVO = "0.0.2";

// Standard error beyond this many bytes from its end never reaches the user.
inline constexpr std::size_t STDERR_TAIL_BYTES = 2000;

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    auto operator<=>(const Version&) const = default;
};

// "x.y.z", each part a decimal u32 (leading zeros and one leading "+" allowed); nothing otherwise.
std::optional<Version> parse_version(std::string_view text);

struct CachedCatalog {
    settings::KorvoCommand command;
    Json catalog;
};

// Filled only by a successful query; failures are never kept.
struct Catalog {
    std::mutex mutex;
    std::optional<CachedCatalog> entry;
};

// Same program, same arguments in the same order, same environment.
bool same_command(const settings::KorvoCommand& a, const settings::KorvoCommand& b);

Catalog& catalog_state(Application& application);

// Runs `program args… chips --json` and checks what it prints. Blocks until the tool ends.
std::expected<Json, std::string> query_chips(const settings::KorvoCommand& command);

// Command body: from the cache when the resolved korvo command has not changed. Blocks, so it runs
// off the thread that serves requests.
std::expected<Json, std::string> load_chip_catalog(Application& application);

} // namespace korvo_studio_lib::chips
