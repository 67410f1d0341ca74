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
    // nothing at all was left. TooLong when max_size bytes have come without a line feed among
    // them: line holds exactly those, and the rest of the line is left for the next read.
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

// A body announced larger than this is broken framing too, refused before any of it is read.
// The program opens files of at most 8 MiB, and a server's largest messages (a whole document's
// text, edits or semantic tokens) are a small multiple of one file; 64 MiB stays far above that
// and keeps what one message can cost bounded.
inline constexpr std::size_t max_message_body = 64u << 20;

// The error output is echoed in pieces of at most this many bytes: a line without end is shown
// as it comes instead of being held whole.
inline constexpr std::size_t max_stderr_piece = 8192;

class MessageReader {
  public:
    explicit MessageReader(ReadBytes read, std::size_t max_body = max_message_body)
        : reader_(std::move(read)), max_body_(max_body) {}

    enum class Status { Message, End, Error };
    struct Result {
        Status status;
        std::string text; // the body (invalid UTF-8 as U+FFFD) or the reason of an error
    };
    Result next();

  private:
    BufferedReader reader_;
    std::size_t max_body_;
};

// Cuts the server's error output into the lines it echoes: whole lines without their line feed
// (and one carriage return before it), and a line longer than max_piece (feed included) in pieces
// of at most that many bytes, never cutting a character in two; the piece that ends such a line
// may be empty. Bytes that are not UTF-8 become U+FFFD.
class StderrLines {
  public:
    explicit StderrLines(ReadBytes read, std::size_t max_piece = max_stderr_piece)
        : reader_(std::move(read)), max_piece_(max_piece) {}

    struct Piece {
        std::string text;
        bool ends_line; // false for a piece of a line that goes on
    };
    // Nothing at the end of the stream or on a read error.
    std::optional<Piece> next();

  private:
    BufferedReader reader_;
    std::size_t max_piece_;
    std::string carry_; // the start of a character (or a carriage return) cut off the last piece
};

// "Content-Length: " + byte length + "\r\n\r\n" + text, in one buffer.
std::string frame_message(std::string_view text);

// An optional "+" and decimal digits only, without overflow.
std::optional<std::size_t> parse_content_length(std::string_view value);

// Appends one line and a line feed (without it, for a piece of a line that goes on) to the stderr
// tail, which keeps at most max_bytes and never starts inside a character.
void append_to_tail(std::string& tail, std::string_view line, std::size_t max_bytes = 4000,
                    bool ends_line = true);

using platform::is_valid_utf8;
using platform::to_utf8_lossy;
std::string_view trim_white_space(std::string_view text);     // both ends, Unicode white space
std::string_view trim_white_space_end(std::string_view text); // the end only

} // namespace korvo_studio_lib::lsp
