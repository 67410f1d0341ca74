#pragma once

// The check every page request passes before any work. Kept free of GTK so it can be tested alone.

#include <optional>
#include <string_view>

namespace korvo_studio_shell {

// Compares in time independent of where the texts first differ.
inline bool same_secret(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The key must be the running process's; an Origin header, when present, must be the app's own.
// WebKit sends no Origin for same-origin requests, so a missing one is accepted.
inline bool request_allowed(std::optional<std::string_view> given_key, std::optional<std::string_view> origin,
                            std::string_view key, std::string_view app_origin)
{
    if (!given_key || key.empty() || !same_secret(*given_key, key))
        return false;
    return !origin || *origin == app_origin;
}

} // namespace korvo_studio_shell
