/*
 * Trims, lower-cases and quotes UTF-8 text one code point at a time. Decoding yields a code point
 * with its byte length, or nothing for a bad byte, and the lower-casing and quoting walks copy
 * such bytes unchanged. Case and printability come from one locale object created on first use;
 * when it is unavailable, ASCII is still handled and other characters take a fallback.
 */
#include "project/text.h"

#include "platform/utf8.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <optional>
#include <wctype.h>

namespace korvo_studio_lib::project {

namespace {

using platform::is_white_space;

// One code point decoded from valid UTF-8; nothing for a byte that starts no valid sequence.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Needs at to be below the text's size. The lead byte gives the length and its payload bits, and
// each further byte adds six. For C3 A9 the length is 2, the mask 0x1F leaves 3, and (3 << 6) |
// 0x29 is 0xE9.
std::optional<Decoded> decode(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // Length 0 means a continuation byte in lead position; the second test catches a sequence cut
    // off by the end of the text.
    if (length == 0 || at + length > text.size())
        return std::nullopt;
    char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80)
            return std::nullopt;
        code_point = (code_point << 6) | (byte(at + k) & 0x3F);
    }
    return Decoded{code_point, length};
}

// The reverse of decode: 0xE9 falls in the two-byte range and becomes 0xC0 | 3 and 0x80 | 0x29,
// that is C3 A9.
void encode(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The C library's Unicode tables, whatever locale the toolkit has set for the process.
locale_t unicode_locale() {
    // Created once and kept for the life of the process. It is null if the system lacks this
    // locale, so callers test it before use.
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// Walks the code points of text; a byte that starts no valid sequence is given as nothing.
template <typename Visit> void for_each_code_point(std::string_view text, Visit visit) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto decoded = decode(text, at);
        // A bad byte advances by one, so the walk always ends and picks up again at the next valid
        // character.
        std::size_t length = decoded ? decoded->length : 1;
        visit(decoded ? std::optional<char32_t>(decoded->code_point) : std::nullopt, text.substr(at, length));
        at += length;
    }
}

} // namespace

// Returns a view into the caller's buffer, so the result lives only as long as that text.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto decoded = decode(text, 0);
        if (!decoded || !is_white_space(decoded->code_point))
            break;
        text.remove_prefix(decoded->length);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto decoded = decode(text, start);
        // The character must reach exactly to the end. With a space followed by a stray 0x80,
        // start lands on the space, but 0 + 1 is not 2, so trimming stops instead of cutting the
        // wrong byte.
        if (!decoded || start + decoded->length != text.size() || !is_white_space(decoded->code_point))
            break;
        text.remove_suffix(decoded->length);
    }
    return text;
}

// list_tree sorts by this, so the result must not depend on the user's locale.
std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t locale = unicode_locale();
    for_each_code_point(text, [&](std::optional<char32_t> code_point, std::string_view bytes) {
        if (!code_point) {
            out.append(bytes);
        } else if (*code_point < 0x80) {
            // ASCII is mapped by hand, so it works even without the locale.
            char c = static_cast<char>(*code_point);
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        } else if (*code_point == 0x130) {
            // The one unconditional full mapping that is not a single code point.
            out.append("i\xCC\x87");
        } else if (locale != static_cast<locale_t>(0)) {
            encode(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(*code_point), locale)));
        } else {
            out.append(bytes);
        }
    });
    return out;
}

// Builds a double-quoted literal in which quotes, backslashes and unprintable characters are
// escaped, so the only bare quotes are the outer two.
std::string quoted_literal(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    locale_t locale = unicode_locale();
    for_each_code_point(text, [&](std::optional<char32_t> code_point, std::string_view bytes) {
        if (!code_point) {
            out.append(bytes);
            return;
        }
        char32_t c = *code_point;
        switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\n':
            out += "\\n";
            return;
        case 0:
            out += "\\0";
            return;
        default:
            break;
        }
        bool printable = c == ' ' || (!is_white_space(c) && c >= 0x20 && c != 0x7F &&
                                      (c < 0x80 || (locale != static_cast<locale_t>(0) &&
                                                    iswprint_l(static_cast<wint_t>(c), locale))));
        if (printable) {
            out.append(bytes);
            return;
        }
        std::string digits;
        for (char32_t rest = c; rest != 0 || digits.empty(); rest >>= 4)
            digits.insert(digits.begin(), hex[rest & 0xF]);
        out += "\\u{" + digits + "}";
    });
    out += '"';
    return out;
}

} // namespace korvo_studio_lib::project
