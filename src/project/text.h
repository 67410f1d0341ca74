#pragma once

// Unicode text rules the project commands share: white space as Unicode defines it, lower-case
// forms for sorting file names, and names written as quoted literals in messages.

#include <string>
#include <string_view>

namespace korvo_studio_lib::project {

// Removes Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// The lower-case form of valid UTF-8 text (invalid bytes are kept as they are).
std::string lower_case(std::string_view text);

// The text between double quotes, with quotes, backslashes, tabs, line ends and NUL escaped and
// every other control or unprintable character written as \u{hex}.
std::string quoted_literal(std::string_view text);

} // namespace korvo_studio_lib::project
