/*
 * Turns a raw byte stream into language-server messages and into echoable error-output lines, and
 * builds the frames that go the other way. Both readers pull through BufferedReader, whose begin_
 * and end_ mark the unread part of one buffer, so bytes that arrive behind a header line are still
 * there when the body is read. A message is taken in strict order: header lines up to a blank one,
 * the length checks, then exactly that many body bytes. Text is made valid UTF-8 only after it has
 * been cut by byte count.
 */
#include "lsp/framing.h"

#include "platform/utf8.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvo_studio_lib::lsp {

using platform::is_white_space;
using platform::utf8_sequence;

namespace {

// Needs one complete, non-empty sequence, since nothing is checked here; both trim functions test
// the length from utf8_sequence first. The mask drops the lead byte's length bits: E3 80 80 gives
// 0xE3 & 0x0F = 3, then two shifts by six make 0x3000.
char32_t decode(std::string_view sequence) {
    auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1)
        return lead;
    char32_t value = lead & (0x7F >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i)
        value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    return value;
}

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(a) == lower(b);
           });
}

} // namespace

std::string_view trim_white_space_end(std::string_view text) {
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over continuation bytes to the lead of the last character, looking at four
        // bytes at most, the longest a UTF-8 sequence can be.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               text.size() - start < 4)
            --start;
        std::string_view last = text.substr(start);
        // A tail that is not exactly one whole character stops the trimming, so malformed bytes
        // are kept and never reach decode.
        if (utf8_sequence(last) != static_cast<long>(last.size()) || !is_white_space(decode(last)))
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

std::string_view trim_white_space(std::string_view text) {
    text = trim_white_space_end(text);
    while (!text.empty()) {
        long length = utf8_sequence(text);
        if (length < 0 || !is_white_space(decode(text.substr(0, static_cast<std::size_t>(length)))))
            break;
        text.remove_prefix(static_cast<std::size_t>(length));
    }
    return text;
}

std::optional<std::size_t> parse_content_length(std::string_view value) {
    if (value.starts_with('+'))
        value.remove_prefix(1);
    // Tested after the sign is removed, so a lone "+" is refused as well as an empty value.
    if (value.empty())
        return std::nullopt;
    std::size_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::size_t digit = static_cast<std::size_t>(c - '0');
        // Checked before multiplying, because unsigned overflow would wrap silently. With a 64-bit
        // size_t, 1844674407370955161 may still take the digit 5, which gives the maximum, but not
        // 6.
        if (number > (std::numeric_limits<std::size_t>::max() - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

std::string frame_message(std::string_view text) {
    std::string frame = "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
    frame.append(text);
    return frame;
}

void append_to_tail(std::string& tail, std::string_view line, std::size_t max_bytes, bool ends_line) {
    tail.append(line);
    if (ends_line)
        tail.push_back('\n');
    if (tail.size() <= max_bytes)
        return;
    std::size_t cut = tail.size() - max_bytes;
    // Moves the cut forward out of a split character, so the tail can end up shorter than
    // max_bytes: with a limit of 4, the six bytes of "aébcd" are first cut at 2, inside é, then at
    // 3, leaving "bcd".
    while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80)
        ++cut;
    tail.erase(0, cut);
}

// Overwrites the buffer from its start, so it may be called only when begin_ equals end_. On End
// or Error the two stay equal, and a later call asks the source again.
BufferedReader::Status BufferedReader::fill() {
    long count = read_(buffer_.data(), buffer_.size());
    if (count < 0)
        return Status::Error;
    if (count == 0)
        return Status::End;
    begin_ = 0;
    end_ = static_cast<std::size_t>(count);
    return Status::Ok;
}

BufferedReader::Status BufferedReader::read_line(std::string& line, std::size_t max_size) {
    line.clear();
    while (true) {
        if (begin_ == end_) {
            Status filled = fill();
            if (filled == Status::Error)
                return Status::Error;
            if (filled == Status::End)
                return line.empty() ? Status::End : Status::Ok;
        }
        const char* start = buffer_.data() + begin_;
        // The subtraction cannot wrap: the loop returns as soon as line reaches max_size.
        std::size_t room = std::min(end_ - begin_, max_size - line.size());
        const char* feed = static_cast<const char*>(std::memchr(start, '\n', room));
        std::size_t take = feed ? static_cast<std::size_t>(feed - start) + 1 : room;
        line.append(start, take);
        begin_ += take;
        // Tested before the size, so a line whose feed is exactly byte max_size is Ok, not
        // TooLong.
        if (feed)
            return Status::Ok;
        if (line.size() == max_size)
            return Status::TooLong;
    }
}

BufferedReader::Status BufferedReader::read_exact(std::size_t count, std::string& bytes) {
    bytes.clear();
    // Once, so the body is never copied while it grows; the pages of a large reservation take
    // memory only as the bytes arrive.
    bytes.reserve(count);
    // A count of zero returns Ok without touching the source, so an empty body does not wait for
    // more input.
    while (bytes.size() < count) {
        if (begin_ == end_) {
            Status filled = fill();
            if (filled != Status::Ok)
                return filled;
        }
        std::size_t take = std::min(count - bytes.size(), end_ - begin_);
        bytes.append(buffer_.data() + begin_, take);
        begin_ += take;
    }
    return Status::Ok;
}

MessageReader::Result MessageReader::next() {
    std::optional<std::size_t> length;
    std::string line;
    while (true) {
        auto status = reader_.read_line(line, max_header_line);
        if (status == BufferedReader::Status::End)
            return {Status::End, {}};
        if (status == BufferedReader::Status::Error)
            return {Status::Error, "read error"};
        if (status == BufferedReader::Status::TooLong)
            return {Status::Error, "header line too long"};
        if (!is_valid_utf8(line))
            return {Status::Error, "header line is not UTF-8"};
        std::string_view header = trim_white_space_end(line);
        // The line feed and any carriage return count as white space, so "\r\n" trims to nothing
        // and ends the headers.
        if (header.empty())
            break;
        std::size_t colon = header.find(':');
        if (colon == std::string_view::npos)
            continue;
        if (header.substr(0, colon).size() == 14 &&
            equals_ignoring_ascii_case(header.substr(0, colon), "Content-Length"))
            length = parse_content_length(trim_white_space(header.substr(colon + 1)));
    }
    if (!length)
        return {Status::Error, "message without Content-Length"};
    // Must come before read_exact, which reserves the announced size up front.
    if (*length > max_body_)
        return {Status::Error, "message body too long"};
    std::string body;
    auto status = reader_.read_exact(*length, body);
    if (status != BufferedReader::Status::Ok)
        return {Status::Error,
                status == BufferedReader::Status::End ? "message body cut short" : "read error"};
    if (is_valid_utf8(body))
        return {Status::Message, std::move(body)};
    return {Status::Message, to_utf8_lossy(body)};
}

namespace {

// The length of a character's start at the end of bytes that more bytes could complete, else 0.
std::size_t incomplete_character(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((lead & 0xC0) == 0x80)
            continue;
        // These bytes cannot begin a multi-byte character, so no later byte could complete them.
        if (lead < 0xC2 || lead > 0xF4)
            return 0;
        // A negative result equal to the bytes present marks a valid but unfinished start. After
        // E2 82, back is 2 and both bytes are held; a complete C3 A9 gives 0.
        return utf8_sequence(bytes.substr(bytes.size() - back)) == -static_cast<long>(back) ? back : 0;
    }
    return 0;
}

} // namespace

std::optional<StderrLines::Piece> StderrLines::next() {
    std::string piece;
    auto status = reader_.read_line(piece, max_piece_);
    if (status != BufferedReader::Status::Ok && status != BufferedReader::Status::TooLong) {
        if (carry_.empty())
            return std::nullopt;
        piece.clear(); // the stream ended after a cut: the carried bytes are the line's end
        status = BufferedReader::Status::Ok;
    }
    std::string text = std::move(carry_) + piece;
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // cut.
    carry_.clear();
    bool ends_line = status == BufferedReader::Status::Ok;
    if (ends_line) {
        // Ok also covers a last line that the stream ended without a feed, hence the test.
        if (text.ends_with('\n'))
            text.pop_back();
        if (text.ends_with('\r'))
            text.pop_back();
    } else {
        std::size_t keep = incomplete_character(text);
        if (keep == 0 && text.ends_with('\r'))
            keep = 1; // it may belong to the line feed that follows
        // The held bytes open the next piece. If a carriage return was held and "\n" follows, the
        // next text is "\r\n", which strips to an empty piece that ends the line.
        carry_ = text.substr(text.size() - keep);
        text.resize(text.size() - keep);
    }
    // Done after the carry is split off; otherwise both halves of a cut character would be
    // replaced.
    if (!is_valid_utf8(text))
        text = to_utf8_lossy(text);
    return Piece{std::move(text), ends_line};
}

} // namespace korvo_studio_lib::lsp
