#pragma once

// UTF-8 as every module checks, repairs and measures it.

#include <string>
#include <string_view>

namespace korvo_studio_lib::platform {

// Length of the well-formed UTF-8 sequence at the start of bytes (not empty), or the length of the
// maximal invalid subpart there (at least 1) negated.
long utf8_sequence(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);
// Replaces every maximal invalid subsequence with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The White_Space property of the Unicode character database.
bool is_white_space(char32_t c);

} // namespace korvo_studio_lib::platform
