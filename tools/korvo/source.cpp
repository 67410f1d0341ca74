/*
 * Turns positions counted in UTF-16 units into byte positions in UTF-8 text, and prints
 * diagnostics with them. Both column functions walk the text one sequence at a time with the same
 * length rule, so their counts agree. The formatter splits the source again on each call, picks
 * the diagnostic's line and converts its column there. Nothing is kept between calls.
 */
#include "source.h"

namespace korvo_standin {

namespace {

// Length of the UTF-8 sequence starting with `lead`, or 1 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

} // namespace

int utf16_length(std::string_view text) {
    int units = 0;
    for (std::size_t index = 0; index < text.size();) {
        std::size_t length = sequence_length(static_cast<unsigned char>(text[index]));
        // A sequence cut off by the end of the text is counted byte by byte, so the index never
        // passes the end.
        if (index + length > text.size())
            length = 1;
        units += length == 4 ? 2 : 1;
        index += length;
    }
    return units;
}

// A column inside a surrogate pair gives the offset after that character. For "é😀x", column 3
// passes 2 bytes, then 4, and returns 6.
std::size_t byte_offset_of_column(std::string_view line_text, int column) {
    int units = 0;
    std::size_t index = 0;
    while (index < line_text.size() && units < column) {
        std::size_t length = sequence_length(static_cast<unsigned char>(line_text[index]));
        if (index + length > line_text.size())
            length = 1;
        units += length == 4 ? 2 : 1;
        index += length;
    }
    return index;
}

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\n' || text[index] == '\r') {
            lines.push_back(text.substr(start, index - start));
            // Without this skip, "a\r\nb" would give an extra empty line between "a" and "b".
            if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n')
                ++index;
            start = index + 1;
        }
    }
    // Runs even when nothing is left, so empty text gives one empty line.
    lines.push_back(text.substr(start));
    return lines;
}

bool has_errors(const Diagnostics& diagnostics) {
    for (const Diagnostic& diagnostic : diagnostics)
        if (diagnostic.severity == Severity::Error)
            return true;
    return false;
}

std::string format_diagnostic(std::string_view path, std::string_view source, const Diagnostic& diagnostic,
                              Colour colour) {
    const bool on = colour == Colour::On;
    const bool error = diagnostic.severity == Severity::Error;
    const std::vector<std::string_view> lines = split_lines(source);
    const std::size_t line_index = static_cast<std::size_t>(diagnostic.span.line - 1);
    // A line outside the source keeps its column unconverted.
    const std::size_t byte_column =
        diagnostic.span.line >= 1 && line_index < lines.size()
            ? byte_offset_of_column(lines[line_index], diagnostic.span.column)
            : static_cast<std::size_t>(diagnostic.span.column);
    std::string text;
    if (on)
        text += "\x1b[1m";
    text += path;
    text += ':' + std::to_string(diagnostic.span.line) + ':' + std::to_string(byte_column + 1) + ": ";
    if (on)
        text += error ? "\x1b[31m" : "\x1b[35m";
    text += error ? "error:" : "warning:";
    if (on)
        text += "\x1b[0m";
    text += ' ';
    text += diagnostic.message;
    return text;
}

} // namespace korvo_standin
