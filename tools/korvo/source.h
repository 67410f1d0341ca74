#pragma once

// Positions and diagnostics shared by the tokenizer, the parser, the checker, the build and the
// language server. Lines count from 1; columns count UTF-16 code units from 0, as the editor and
// the language-server protocol do (the build prints the column in bytes from 1).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_standin {

struct Span {
    int line = 1;
    int column = 0;
    int end_line = 1;
    int end_column = 0;
};

enum class Severity { Error, Warning };

struct Diagnostic {
    Severity severity = Severity::Error;
    Span span = {};
    std::string message = {};
};

using Diagnostics = std::vector<Diagnostic>;

// Number of UTF-16 code units that the UTF-8 text encodes (an invalid byte counts as one).
int utf16_length(std::string_view text);
// The byte offset in `line_text` of the UTF-16 column, clamped to the line's end.
std::size_t byte_offset_of_column(std::string_view line_text, int column);

// The lines of a text without their line endings ("\n", "\r\n" or a lone "\r").
std::vector<std::string_view> split_lines(std::string_view text);

bool has_errors(const Diagnostics& diagnostics);

// "main.py:3:5: error: message", coloured when asked (the path in bold, the severity in red or
// magenta), for a terminal whose link finder then opens the file at that place. The column counts
// UTF-8 bytes from 1, as compilers print it; `source` is the file's text, to find the bytes in.
enum class Colour { Off, On };
std::string format_diagnostic(std::string_view path, std::string_view source, const Diagnostic& diagnostic,
                              Colour colour);

} // namespace korvo_standin
