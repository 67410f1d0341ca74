/*
 * Checks UTF-8 one sequence at a time and builds validation and lossy repair on that single step.
 * The sign of the step's result tells both loops whether to accept the bytes or how many bad ones
 * to skip. The white-space test stands apart and takes a decoded code point.
 */
#include "platform/utf8.h"

namespace korvo_studio_lib::platform {

// Needs at least one byte. A positive result is the sequence's length, a negative one the number
// of bad bytes to replace together: E2 82 41 gives -2, leaving 41 to be read as "A".
long utf8_sequence(std::string_view bytes)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF.
    std::size_t length = lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
    if (length == 0)
        return -1;
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= bytes.size())
            return -static_cast<long>(k);
        unsigned char next = byte(k);
        unsigned char low = 0x80, high = 0xBF;
        // Only the second byte has narrower limits: they shut out overlong forms after E0 and F0,
        // surrogates after ED, and values above U+10FFFF after F4.
        if (k == 1) {
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
            else if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        if (next < low || next > high)
            return -static_cast<long>(k);
    }
    return static_cast<long>(length);
}

bool is_valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        long length = utf8_sequence(bytes);
        if (length < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        long length = utf8_sequence(bytes);
        if (length > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(length)));
            bytes.remove_prefix(static_cast<std::size_t>(length));
        } else {
            // U+FFFD in UTF-8. It takes three bytes even for one bad byte, so the output can
            // outgrow the reserved size.
            out.append("\xEF\xBF\xBD");
            bytes.remove_prefix(static_cast<std::size_t>(-length));
        }
    }
    return out;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace korvo_studio_lib::platform
