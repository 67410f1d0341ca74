#pragma once

// The language server's wire format: message bodies behind Content-Length headers.
//
// Kept free of <expected> and of the rest of the program (the UTF-8 unit aside) so that the fuzzer, built with a
// compiler whose library lacks it, can take this file alone.

#include "platform/utf8.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_studio_lib::lsp {

// Reads up to size bytes: the count read, 0 at the end of the stream, negative on a read error.
using ReadBytes = std::function<long(char* buffer, std::size_t size)>;

// A byte stream read through one 8192-byte buffer.
class BufferedReader {
  public:
    explicit BufferedReader(ReadBytes read) : read_(std::move(read)), buffer_(8192) {}

    enum class Status { Ok, End, Error, TooLong };
    // A line up to and including its line feed, or up to the end of the stream; End only when
    // nothing at all was left. TooLong once the line holds more than max_size bytes without
    // having ended.
    Status read_line(std::string& line, std::size_t max_size = static_cast<std::size_t>(-1));
    // Exactly count bytes; End when the stream stops short.
    Status read_exact(std::size_t count, std::string& bytes);

  private:
    Status fill();
    ReadBytes read_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// A header line longer than this (line feed included) is broken framing, not a header to keep
// growing.
inline constexpr std::size_t max_header_line = 4096;

class MessageReader {
  public:
    explicit MessageReader(ReadBytes read) : reader_(std::move(read)) {}

    enum class Status { Message, End, Error };
    struct Result {
        Status status;
        std::string text; // the body (invalid UTF-8 as U+FFFD) or the reason of an error
    };
    Result next();

  private:
    BufferedReader reader_;
};

// "Content-Length: " + byte length + "\r\n\r\n" + text, in one buffer.
std::string frame_message(std::string_view text);

// An optional "+" and decimal digits only, without overflow.
std::optional<std::size_t> parse_content_length(std::string_view value);

// Appends one line and a line feed to the stderr tail, which keeps at most max_bytes and never
// starts inside a character.
void append_to_tail(std::string& tail, std::string_view line, std::size_t max_bytes = 4000);

using platform::is_valid_utf8;
using platform::to_utf8_lossy;
std::string_view trim_white_space(std::string_view text);     // both ends, Unicode white space
std::string_view trim_white_space_end(std::string_view text); // the end only

} // namespace korvo_studio_lib::lsp
