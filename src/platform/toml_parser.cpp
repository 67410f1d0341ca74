/*
 * Turns TOML text into a list of lines and a tree of tables in one forward pass, after checking
 * all of it for valid UTF-8. The lines and inline entries keep views of their text, whitespace and
 * comments included, and the items in the tables point to the values inside them. A header opens
 * the section that the key/value lines after it fill, so lines have to be read in order. The parse
 * methods return false on failure; the first failure's place and message are kept, and error turns
 * them into a line and column. parse_source reads a whole document, while the two rendered
 * variants read a single value or key.
 */
#include "platform/toml_internal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvo_studio_lib::platform::toml::detail {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_bare_key_char(char c) {
    // A bare key may be all digits, so `2024` is a key left of the equals sign and an integer
    // right of it.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}

// Reads digits of every base used here. Callers compare the result with their own base and must
// handle -1 for other characters.
int hex_digit(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Characters that may continue a number or a date-time; anything else ends the token.
bool is_token_char(char c) {
    // The letters cover 0x prefixes, exponents, inf, nan, T and Z. A space is not included, so a
    // date and a time separated by one are joined by parse_scalar_token.
    return is_bare_key_char(c) || c == '.' || c == '+' || c == ':';
}

// Tab is the only control character TOML lets into strings and comments.
bool is_control(unsigned char c) {
    // The parameter is unsigned on purpose: as a signed char, the bytes of non-ASCII text would be
    // negative and pass for control characters. Line breaks count as control here, so callers deal
    // with them first.
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// The caller has to rule out surrogates and values above 0x10ffff. For example 0x20ac takes the
// three-byte branch: its top 4 bits give 0xe2, the next 6 give 0x82 and the last 6 give 0xac.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xc0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xe0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code_point & 0x3f));
    }
}

// The first byte that does not start a well-formed UTF-8 sequence, or null.
const char* find_invalid_utf8(const char* begin, const char* end) {
    auto s = reinterpret_cast<const unsigned char*>(begin);
    auto e = reinterpret_cast<const unsigned char*>(end);
    while (s < e) {
        if (e - s >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s, 8);
            // ASCII bytes have a clear top bit, so eight of them can be passed in one test. The
            // mask is the same for each byte, so byte order does not matter, and memcpy allows any
            // alignment.
            if ((word & 0x8080808080808080ull) == 0) {
                s += 8;
                continue;
            }
        }
        unsigned char c = *s;
        if (c < 0x80) {
            ++s;
            continue;
        }
        int continuation;
        std::uint32_t code_point;
        // 0xc0 and 0xc1 could only start overlong forms of ASCII, and bytes from 0xf5 up would
        // exceed 0x10ffff. Both, like a stray continuation byte, end in the last branch.
        if (c >= 0xc2 && c <= 0xdf) {
            continuation = 1;
            code_point = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            continuation = 2;
            code_point = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            continuation = 3;
            code_point = c & 0x07;
        } else {
            return reinterpret_cast<const char*>(s);
        }
        // The sequence needs continuation + 1 bytes, so this stops before the loop reads past the
        // end when a character is cut off.
        if (e - s <= continuation)
            return reinterpret_cast<const char*>(s);
        for (int i = 1; i <= continuation; ++i) {
            if ((s[i] & 0xc0) != 0x80)
                return reinterpret_cast<const char*>(s);
            code_point = (code_point << 6) | (s[i] & 0x3f);
        }
        // The first byte alone cannot rule out these cases: 0xe0 0x80 0x80 decodes to 0, which is
        // overlong, and 0xed 0xa0 0x80 decodes to the surrogate 0xd800.
        if ((continuation == 2 && (code_point < 0x800 || (code_point >= 0xd800 && code_point <= 0xdfff))) ||
            (continuation == 3 && (code_point < 0x10000 || code_point > 0x10ffff)))
            return reinterpret_cast<const char*>(s);
        s += continuation + 1;
    }
    return nullptr;
}

// The month must be from 1 to 12, as it indexes the table. 2000 and 2024 are leap years, 1900 is
// not.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)))
        return 29;
    return days[month - 1];
}

// Digits of one base with single underscores between them; false for anything else.
bool digits_with_underscores(std::string_view text, int base) {
    if (text.empty())
        return false;
    // Starts false and becomes the result, so one flag rejects leading, doubled and trailing
    // underscores: `1_000` passes, while `_1`, `1__0` and `1_` fail.
    bool previous_digit = false;
    for (char c : text) {
        if (c == '_') {
            if (!previous_digit)
                return false;
            previous_digit = false;
            continue;
        }
        int value = hex_digit(c);
        if (value < 0 || value >= base)
            return false;
        previous_digit = true;
    }
    return previous_digit;
}

// NotInteger leaves room for the token to be a float. OutOfRange means the form was right, so the
// caller reports it instead of trying another reading.
enum class IntegerSyntax : std::uint8_t { Valid, NotInteger, OutOfRange };

IntegerSyntax parse_integer(std::string_view token, std::int64_t& out) {
    bool negative = false;
    std::string_view digits = token;
    bool signed_literal = !digits.empty() && (digits[0] == '+' || digits[0] == '-');
    if (signed_literal) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() >= 2 && digits[0] == '0' &&
        (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
        // A sign goes with decimal numbers only: `-0x10` is refused, `0x10` is 16.
        if (signed_literal)
            return IntegerSyntax::NotInteger;
        base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
        digits.remove_prefix(2);
    } else if (digits.size() >= 2 && digits[0] == '0') {
        // A lone `0` does not get here. `0.5` does, and is then read by parse_float.
        return IntegerSyntax::NotInteger; // leading zero
    }
    if (!digits_with_underscores(digits, base))
        return IntegerSyntax::NotInteger;
    // The negative side reaches one further than the positive one in two's complement.
    std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c == '_')
            continue;
        auto digit = static_cast<std::uint64_t>(hex_digit(c));
        // Tested before multiplying, so the sum cannot wrap. At 922337203685477580 a next digit of
        // 7 still fits the positive limit, since (limit - 7) / 10 is that same number; with 8 the
        // quotient is one lower and the value is out of range.
        if (value > (limit - digit) / static_cast<std::uint64_t>(base))
            return IntegerSyntax::OutOfRange;
        value = value * static_cast<std::uint64_t>(base) + digit;
    }
    // The negation is done unsigned because the lowest value has no positive counterpart in
    // std::int64_t: 0 - 2^63 wraps to 2^63, which converts to that lowest value.
    out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
    return IntegerSyntax::Valid;
}

// Checks the TOML form before from_chars sees the token, as from_chars also takes forms TOML
// forbids, such as `1.` and `.5`. An integer gives false too.
bool parse_float(std::string_view token, double& out) {
    std::string_view rest = token;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (rest == "inf") {
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (rest == "nan") {
        out = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    std::size_t exponent_at = rest.find_first_of("eE");
    // With no exponent the position is npos, and substr then takes all that is left. The same
    // holds for the dot below.
    std::string_view mantissa = rest.substr(0, exponent_at);
    std::string_view exponent =
        exponent_at == std::string_view::npos ? std::string_view{} : rest.substr(exponent_at + 1);
    std::size_t dot = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, dot);
    // There must be digits before the dot and no leading zero: `0.5` passes, `.5` and `00.5` do
    // not.
    if (!digits_with_underscores(whole, 10) || (whole.size() > 1 && whole[0] == '0'))
        return false;
    if (dot != std::string_view::npos && !digits_with_underscores(mantissa.substr(dot + 1), 10))
        return false;
    if (exponent_at != std::string_view::npos) {
        std::string_view exponent_digits = exponent;
        if (!exponent_digits.empty() && (exponent_digits[0] == '+' || exponent_digits[0] == '-'))
            exponent_digits.remove_prefix(1);
        // The exponent, unlike the whole part, may have leading zeros, as in `1e06`.
        if (!digits_with_underscores(exponent_digits, 10))
            return false;
    } else if (dot == std::string_view::npos) {
        return false; // an integer, not a float
    }
    // from_chars knows neither underscores nor plus signs, so the number is copied without them:
    // `+1_0.5e+3` becomes `10.5e3`. The copy is at most as long as the token, so tokens under 128
    // characters need no allocation.
    char buffer[128];
    std::string copy;
    char* write = buffer;
    if (token.size() >= sizeof buffer) {
        copy.resize(token.size());
        write = copy.data();
    }
    char* start = write;
    for (char c : token)
        if (c != '_' && c != '+')
            *write++ = c;
    auto [end, error] = std::from_chars(start, write, out);
    // Stopping early would mean part of the number was not read.
    if (end != write)
        return false;
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on overflow and underflow; TOML wants the IEEE result.
        bool negative_exponent = exponent.find('-') != std::string_view::npos;
        std::size_t whole_digits = 0;
        bool seen_nonzero = false;
        for (char c : whole)
            if (c != '_' && (seen_nonzero || c != '0')) {
                seen_nonzero = true;
                ++whole_digits;
            }
        bool overflow = whole_digits > 1 || (!negative_exponent && exponent_at != std::string_view::npos);
        out = overflow ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative)
            out = -out;
    } else if (error != std::errc{}) {
        return false;
    }
    return true;
}

// Reads a date, a time or both, with an offset allowed after both. kind and out are written just
// before a successful return, so a failure leaves them as they were.
bool parse_date_time(std::string_view token, Kind& kind, DateTime& out) {
    std::size_t at = 0;
    auto digits = [&](std::size_t count, int& value) {
        // Takes exactly count digits or fails without moving, so `7:32` is refused where two
        // digits are required.
        if (at + count > token.size())
            return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!is_digit(token[at + i]))
                return false;
            value = value * 10 + (token[at + i] - '0');
        }
        at += count;
        return true;
    };
    auto expect = [&](char c) {
        if (at < token.size() && token[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    DateTime value;
    // The dash after four digits tells the forms apart: `1979-05-27` has it at index 4, while
    // `07:32` has a digit there.
    bool has_date = token.size() > 4 && token[4] == '-';
    if (has_date) {
        int year, month, day;
        if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day))
            return false;
        // The month is tested first because days_in_month indexes with it. February 29 passes in
        // leap years only.
        if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
            return false;
        value.has_date = true;
        value.year = static_cast<std::uint16_t>(year);
        value.month = static_cast<std::uint8_t>(month);
        value.day = static_cast<std::uint8_t>(day);
        if (at == token.size()) {
            kind = Kind::LocalDate;
            out = value;
            return true;
        }
        if (token[at] != 'T' && token[at] != 't' && token[at] != ' ')
            return false;
        ++at;
    }
    int hour, minute, second = 0;
    if (!digits(2, hour) || !expect(':') || !digits(2, minute))
        return false;
    // The seconds may be left out: `07:32` is read with second 0.
    if (expect(':')) {
        if (!digits(2, second))
            return false;
        if (expect('.')) {
            std::size_t first = at;
            std::uint32_t nanosecond = 0;
            while (at < token.size() && is_digit(token[at])) {
                // Nine digits are what nanoseconds can hold, and they fit in 32 bits. Further
                // digits are consumed but dropped, so the value is cut off, not rounded.
                if (at - first < 9)
                    nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(token[at] - '0');
                ++at;
            }
            if (at == first)
                return false;
            // Scales a short fraction up to nanoseconds: `.5` reads as 5 and is multiplied by ten
            // 8 times, giving 500000000. With nine digits or more the loop does not run.
            for (std::size_t count = at - first; count < 9; ++count)
                nanosecond *= 10;
            value.nanosecond = nanosecond;
        }
    }
    // Second 60 is allowed for leap seconds.
    if (hour > 23 || minute > 59 || second > 60)
        return false;
    value.has_time = true;
    value.hour = static_cast<std::uint8_t>(hour);
    value.minute = static_cast<std::uint8_t>(minute);
    value.second = static_cast<std::uint8_t>(second);
    // A time without a date has no offset: in `07:32:00Z` the Z stays unread and the length test
    // below refuses it.
    if (has_date && at < token.size()) {
        if (token[at] == 'Z' || token[at] == 'z') {
            ++at;
            // Keeps `Z` apart from `+00:00`, which names the same offset in another spelling.
            value.offset_z = true;
        } else if (token[at] == '+' || token[at] == '-') {
            bool negative = token[at] == '-';
            ++at;
            int offset_hour, offset_minute;
            if (!digits(2, offset_hour) || !expect(':') || !digits(2, offset_minute))
                return false;
            if (offset_hour > 23 || offset_minute > 59)
                return false;
            int minutes = offset_hour * 60 + offset_minute;
            // The sign applies to hours and minutes together: `-05:30` is -(5 * 60 + 30) = -330.
            value.offset_minutes = static_cast<std::int16_t>(negative ? -minutes : minutes);
        } else {
            return false;
        }
        value.has_offset = true;
    }
    if (at != token.size())
        return false;
    kind = !has_date ? Kind::LocalTime : value.has_offset ? Kind::OffsetDateTime : Kind::LocalDateTime;
    out = value;
    return true;
}

} // namespace

// A cursor over text that must outlive what is parsed, since lines, keys and values keep views
// into it. A parse method starts with p_ on the first character of its part and, when it succeeds,
// leaves p_ right after it.
class Parser {
  public:
    Parser(Storage& storage, std::string_view text)
        : storage_(storage), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    bool parse_document();
    bool parse_lone_value(Value& value);
    bool parse_lone_key(Key& key);

    ParseError error() const {
        ParseError result;
        result.message = message_;
        // Line and column are worked out by a scan from the start, so parsing has nothing to
        // count. Continuation bytes are skipped, so the column counts characters: a two-byte
        // letter adds 1.
        for (const char* c = begin_; c < error_at_; ++c) {
            if (*c == '\n') {
                ++result.line;
                result.column = 1;
            } else if ((static_cast<unsigned char>(*c) & 0xc0) != 0x80) {
                ++result.column;
            }
        }
        return result;
    }

  private:
    Storage& storage_;
    const char* begin_;
    const char* p_;
    const char* end_;
    const char* error_at_ = nullptr;
    std::string message_;
    // Holds the string being decoded. Strings do not nest, so one buffer is enough, but its
    // content must be copied to the arena before the next string clears it.
    std::string scratch_;
    // The table opened by the last header, or the root before the first one. Key/value lines
    // resolve their keys from here.
    Table* section_ = nullptr;
    // The trivia line that following comments and blank lines may still extend. Null once a key or
    // header line has come in between.
    Line* open_trivia_ = nullptr;

    bool fail(const char* at, const char* message) {
        // The first failure wins, so a caller that also fails cannot hide the more exact place.
        // Returning false lets callers write `return fail(...)`.
        if (error_at_ == nullptr) {
            error_at_ = at;
            message_ = message;
        }
        return false;
    }

    std::string_view view(const char* from, const char* to) const {
        return {from, static_cast<std::size_t>(to - from)};
    }

    bool at(char c) const { return p_ < end_ && *p_ == c; }

    void skip_whitespace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t'))
            ++p_;
    }

    // A newline, or the end of the text; false for anything else.
    bool newline(std::string_view& out) {
        // The end of the text counts as a line end with an empty newline, so the last line needs
        // no line break.
        if (p_ == end_) {
            out = {};
            return true;
        }
        if (*p_ == '\n') {
            out = view(p_, p_ + 1);
            ++p_;
            return true;
        }
        // A lone carriage return is no line end; callers report it as an error.
        if (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n') {
            out = view(p_, p_ + 2);
            p_ += 2;
            return true;
        }
        return false;
    }

    // From '#' to the end of the line, leaving the newline.
    bool skip_comment() {
        ++p_;
        while (p_ < end_) {
            auto c = static_cast<unsigned char>(*p_);
            if (c == '\n')
                return true;
            if (c == '\r') {
                if (p_ + 1 < end_ && p_[1] == '\n')
                    return true;
                return fail(p_, "carriage return without line feed");
            }
            if (is_control(c))
                return fail(p_, "control character in comment");
            ++p_;
        }
        return true;
    }

    // Whitespace, comments and newlines, as arrays and inline tables allow between their parts.
    bool skip_trivia() {
        while (p_ < end_) {
            char c = *p_;
            if (c == ' ' || c == '\t' || c == '\n') {
                ++p_;
            } else if (c == '\r') {
                if (p_ + 1 < end_ && p_[1] == '\n')
                    p_ += 2;
                else
                    return fail(p_, "carriage return without line feed");
            } else if (c == '#') {
                if (!skip_comment())
                    return false;
            } else {
                break;
            }
        }
        return true;
    }

    // Trailing whitespace and comment, then the end of the line.
    bool line_end(std::string_view& trailer, std::string_view& newline_text, const char* what) {
        const char* start = p_;
        skip_whitespace();
        if (at('#') && !skip_comment())
            return false;
        trailer = view(start, p_);
        if (!newline(newline_text)) {
            // newline accepts the end of the text, so after it has failed there is a character at
            // p_ to read.
            if (*p_ == '\r')
                return fail(p_, "carriage return without line feed");
            return fail(p_, what);
        }
        return true;
    }

    std::string_view keep_scratch() { return storage_.arena.store(scratch_); }

    Table* new_table(Table::Form form, Table* parent, std::string_view name, std::uint32_t depth,
                     const char* where) {
        // Checked before the table is made, so a refused one leaves nothing in the storage. Chains
        // of dotted keys and headers get their limit here too.
        if (depth > max_depth) {
            fail(where, "nesting too deep");
            return nullptr;
        }
        Table& table = storage_.new_table(form, parent, name);
        table.depth_ = depth;
        return &table;
    }

    bool parse_escape(std::string& out, bool multiline);
    bool parse_basic_string(std::string_view& decoded);
    bool parse_multiline_basic_string(std::string_view& decoded);
    void open_multiline();
    std::optional<bool> close_multiline(char quote, const char* chunk, bool rewritten, std::string_view& decoded);
    bool parse_literal_string(std::string_view& decoded);
    bool parse_multiline_literal_string(std::string_view& decoded);
    bool parse_simple_key(KeyPart& part);
    bool parse_key(Key& key);
    bool parse_value(Value& value, std::size_t depth);
    bool parse_scalar_token(Value& value);
    bool parse_array(Value& value, std::size_t depth);
    bool parse_inline_table(Value& value, std::size_t depth);
    bool resolve_dotted(Table* base, const Key& key, const char* where, Table*& target);
    bool parse_key_value(Line& line);
    bool parse_header(Line& line);
    void add_trivia(const char* from, const char* to);
};

void Parser::add_trivia(const char* from, const char* to) {
    // Adjoining trivia grows into one line: "# a\n" followed by "\n" becomes a single indent of "#
    // a\n\n". Code that looks at trivia must expect several text lines in it.
    if (open_trivia_ != nullptr && open_trivia_->indent.data() + open_trivia_->indent.size() == from) {
        open_trivia_->indent = view(open_trivia_->indent.data(), to);
        return;
    }
    Line& line = storage_.line_pool.emplace_back();
    line.indent = view(from, to);
    open_trivia_ = &line;
    storage_.lines.push_back(&line);
}

bool Parser::parse_document() {
    // Done once for the whole text, so the string and comment loops can pass over non-ASCII bytes
    // without decoding them.
    if (const char* bad = find_invalid_utf8(p_, end_))
        return fail(bad, "invalid UTF-8");
    // The root has to be in place before parsing starts, as top-level keys go straight into it.
    section_ = storage_.root;
    while (p_ < end_) {
        const char* line_start = p_;
        skip_whitespace();
        // Whitespace on a last line without a line break is kept as trivia, so writing the lines
        // out does not lose it.
        if (p_ == end_) {
            add_trivia(line_start, p_);
            break;
        }
        char c = *p_;
        if (c == '#' || c == '\n' || c == '\r') {
            if (c == '#' && !skip_comment())
                return false;
            std::string_view ignored;
            if (!newline(ignored))
                return fail(p_, "carriage return without line feed");
            add_trivia(line_start, p_);
            continue;
        }
        // The line is made in the pool before it is parsed because items take pointers to its
        // value. It joins the document's lines after it has parsed in full.
        Line& line = storage_.line_pool.emplace_back();
        line.indent = view(line_start, p_);
        if (!(c == '[' ? parse_header(line) : parse_key_value(line)))
            return false;
        open_trivia_ = nullptr;
        storage_.lines.push_back(&line);
    }
    return true;
}

bool Parser::parse_lone_value(Value& value) {
    // Anything left after the value makes this fail, without a message of its own; the caller
    // treats failure as a broken invariant.
    return parse_value(value, 1) && p_ == end_;
}

bool Parser::parse_lone_key(Key& key) {
    return parse_key(key) && p_ == end_;
}

bool Parser::parse_escape(std::string& out, bool multiline) {
    // p_ is on the backslash. Errors point there, not at the character that made the escape
    // invalid.
    const char* start = p_;
    ++p_;
    if (p_ == end_)
        return fail(start, "unterminated string");
    char c = *p_++;
    switch (c) {
    case 'b':
        out += '\b';
        return true;
    case 't':
        out += '\t';
        return true;
    case 'n':
        out += '\n';
        return true;
    case 'f':
        out += '\f';
        return true;
    case 'r':
        out += '\r';
        return true;
    case 'e':
        out += '\x1b';
        return true;
    case '"':
        out += '"';
        return true;
    case '\\':
        out += '\\';
        return true;
    case 'x':
    case 'u':
    case 'U': {
        int count = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        // Checked up front, so the loop below cannot read past the end.
        if (end_ - p_ < count)
            return fail(start, "invalid escape sequence");
        std::uint32_t code_point = 0;
        for (int i = 0; i < count; ++i) {
            int digit = hex_digit(p_[i]);
            if (digit < 0)
                return fail(start, "invalid escape sequence");
            code_point = code_point * 16 + static_cast<std::uint32_t>(digit);
        }
        // Eight hex digits fill 32 bits exactly, so the range can be tested after the loop without
        // overflow. Surrogates are no characters on their own and could not be written as valid
        // UTF-8.
        if (code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff))
            return fail(start, "invalid unicode scalar value in escape sequence");
        p_ += count;
        append_utf8(out, code_point);
        return true;
    }
    default:
        break;
    }
    if (multiline && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        // A backslash at the end of a line drops the line break and the whitespace after it.
        const char* q = p_ - 1;
        while (q < end_ && (*q == ' ' || *q == '\t'))
            ++q;
        if (q < end_ && (*q == '\n' || (*q == '\r' && q + 1 < end_ && q[1] == '\n'))) {
            p_ = q;
            while (p_ < end_) {
                if (*p_ == ' ' || *p_ == '\t' || *p_ == '\n')
                    ++p_;
                else if (*p_ == '\r' && p_ + 1 < end_ && p_[1] == '\n')
                    p_ += 2;
                else
                    break;
            }
            return true;
        }
    }
    return fail(start, "invalid escape sequence");
}

bool Parser::parse_basic_string(std::string_view& decoded) {
    const char* start = p_;
    ++p_;
    // Start of the text not yet copied. Without escapes the result is a view of the source; at the
    // first one, copying begins. For `a\tb` the scratch text gets "a", then a tab, and after the
    // loop "b".
    const char* chunk = p_;
    bool escaped = false;
    while (true) {
        if (p_ == end_)
            return fail(start, "unterminated string");
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"')
            break;
        if (c == '\\') {
            if (!escaped) {
                scratch_.clear();
                escaped = true;
            }
            scratch_.append(chunk, p_);
            if (!parse_escape(scratch_, false))
                return false;
            chunk = p_;
            continue;
        }
        if (c == '\n' || c == '\r')
            return fail(start, "unterminated string");
        if (is_control(c))
            return fail(p_, "control character in string");
        ++p_;
    }
    if (escaped) {
        scratch_.append(chunk, p_);
        decoded = keep_scratch();
    } else {
        decoded = view(chunk, p_);
    }
    ++p_;
    return true;
}

// Past the opening delimiter and a newline right after it, which is not part of the content.
void Parser::open_multiline() {
    p_ += 3;
    // Just the first line break is dropped; a second one belongs to the content.
    if (at('\n'))
        ++p_;
    else if (p_ + 1 < end_ && p_[0] == '\r' && p_[1] == '\n')
        p_ += 2;
}

// At a run of quotes inside a multi-line string: consumes it, and when it closes the string, gives
// the content from chunk on (from the scratch text when rewritten) and whether it parsed.
std::optional<bool> Parser::close_multiline(char quote, const char* chunk, bool rewritten,
                                            std::string_view& decoded) {
    const char* run = p_;
    while (p_ < end_ && *p_ == quote)
        ++p_;
    std::size_t quotes = static_cast<std::size_t>(p_ - run);
    // One or two quotes are content. They are already passed and lie between chunk and p_, so the
    // caller goes on and they are picked up with the rest.
    if (quotes < 3)
        return std::nullopt;
    // Becomes an optional that holds false, which the callers tell apart from the empty one: they
    // stop on the first and read on after the second.
    if (quotes > 5)
        return fail(run, "too many quotes at the end of a string");
    // The last three quotes of the run close the string. For a content of `a` followed by five
    // quotes, the first two stay and the result is `a""`.
    const char* content_end = run + (quotes - 3);
    if (rewritten) {
        scratch_.append(chunk, content_end);
        decoded = keep_scratch();
    } else {
        decoded = view(chunk, content_end);
    }
    return true;
}

// The content of a multi-line string ends at three quotes; up to two more right before them belong
// to the content.
bool Parser::parse_multiline_basic_string(std::string_view& decoded) {
    const char* start = p_;
    open_multiline();
    const char* chunk = p_;
    bool rewritten = false;
    // Copies what has been read since chunk. Each user must move chunk past the replaced
    // characters afterwards, or they would be copied a second time.
    auto begin_rewrite = [&] {
        if (!rewritten) {
            scratch_.clear();
            rewritten = true;
        }
        scratch_.append(chunk, p_);
    };
    while (true) {
        if (p_ == end_)
            return fail(start, "unterminated string");
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            if (auto closed = close_multiline('"', chunk, rewritten, decoded))
                return *closed;
            continue;
        }
        if (c == '\\') {
            begin_rewrite();
            if (!parse_escape(scratch_, true))
                return false;
            chunk = p_;
            continue;
        }
        if (c == '\r') {
            if (p_ + 1 < end_ && p_[1] == '\n') {
                // Line breaks read as LF whatever the file uses.
                begin_rewrite();
                scratch_ += '\n';
                p_ += 2;
                chunk = p_;
                continue;
            }
            return fail(p_, "carriage return without line feed");
        }
        // A line break is allowed here, though is_control would refuse it.
        if (c != '\n' && is_control(c))
            return fail(p_, "control character in string");
        ++p_;
    }
}

bool Parser::parse_literal_string(std::string_view& decoded) {
    const char* start = p_;
    ++p_;
    const char* content = p_;
    while (true) {
        if (p_ == end_)
            return fail(start, "unterminated string");
        auto c = static_cast<unsigned char>(*p_);
        if (c == '\'')
            break;
        if (c == '\n' || c == '\r')
            return fail(start, "unterminated string");
        if (is_control(c))
            return fail(p_, "control character in string");
        ++p_;
    }
    // Literal strings have no escapes, so the content can be a view of the source in every case.
    decoded = view(content, p_);
    ++p_;
    return true;
}

bool Parser::parse_multiline_literal_string(std::string_view& decoded) {
    const char* start = p_;
    open_multiline();
    const char* chunk = p_;
    bool rewritten = false;
    while (true) {
        if (p_ == end_)
            return fail(start, "unterminated string");
        auto c = static_cast<unsigned char>(*p_);
        if (c == '\'') {
            if (auto closed = close_multiline('\'', chunk, rewritten, decoded))
                return *closed;
            continue;
        }
        if (c == '\r') {
            if (p_ + 1 < end_ && p_[1] == '\n') {
                // Even without escapes a copy is needed when the text has CRLF, because the break
                // is read as a single LF. Text with plain LF stays a view.
                if (!rewritten) {
                    scratch_.clear();
                    rewritten = true;
                }
                scratch_.append(chunk, p_);
                scratch_ += '\n';
                p_ += 2;
                chunk = p_;
                continue;
            }
            return fail(p_, "carriage return without line feed");
        }
        if (c != '\n' && is_control(c))
            return fail(p_, "control character in string");
        ++p_;
    }
}

bool Parser::parse_simple_key(KeyPart& part) {
    const char* start = p_;
    if (p_ == end_)
        return fail(p_, "expected a key");
    // The name is decoded while the text keeps the quotes. Look-ups use the name, so `"a"` and `a`
    // are the same key, and the written form is still known.
    if (*p_ == '"') {
        if (!parse_basic_string(part.name))
            return false;
    } else if (*p_ == '\'') {
        if (!parse_literal_string(part.name))
            return false;
    } else {
        while (p_ < end_ && is_bare_key_char(*p_))
            ++p_;
        if (p_ == start)
            return fail(p_, "expected a key");
        part.name = view(start, p_);
    }
    part.text = view(start, p_);
    return true;
}

bool Parser::parse_key(Key& key) {
    const char* start = p_;
    if (!parse_simple_key(key.first))
        return false;
    while (true) {
        const char* after_part = p_;
        skip_whitespace();
        if (!at('.')) {
            // Blanks after the last part do not belong to the key. Going back lets the caller
            // record them in key_after; around a dot they stay inside the key's text.
            p_ = after_part;
            break;
        }
        ++p_;
        skip_whitespace();
        KeyPart part;
        if (!parse_simple_key(part))
            return false;
        key.rest.push_back(part);
        // Stops while reading, so an overlong key is refused before tables are made for it.
        if (key.rest.size() > max_depth)
            return fail(start, "nesting too deep");
    }
    key.text = view(start, p_);
    return true;
}

bool Parser::parse_value(Value& value, std::size_t depth) {
    // Arrays and inline tables call back into this method, so the limit also bounds the recursion.
    if (depth > max_depth)
        return fail(p_, "nesting too deep");
    if (p_ == end_)
        return fail(p_, "expected a value");
    const char* start = p_;
    switch (*p_) {
    case '"': {
        // Two quotes followed by anything but a third are an empty string, and the length test
        // covers one at the very end of the text.
        bool multiline = end_ - p_ >= 3 && p_[1] == '"' && p_[2] == '"';
        if (!(multiline ? parse_multiline_basic_string(value.string_) : parse_basic_string(value.string_)))
            return false;
        value.kind_ = Kind::String;
        value.text_ = view(start, p_);
        return true;
    }
    case '\'': {
        bool multiline = end_ - p_ >= 3 && p_[1] == '\'' && p_[2] == '\'';
        if (!(multiline ? parse_multiline_literal_string(value.string_)
                        : parse_literal_string(value.string_)))
            return false;
        value.kind_ = Kind::String;
        value.text_ = view(start, p_);
        return true;
    }
    case '[':
        return parse_array(value, depth);
    case '{':
        return parse_inline_table(value, depth);
    case 't':
        // What follows the word is not looked at. In `truex` the value ends after `true`, and the
        // caller then refuses the x where it expects a line end, a comma or a bracket.
        if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
            p_ += 4;
            value.kind_ = Kind::Boolean;
            value.boolean_ = true;
            value.text_ = view(start, p_);
            return true;
        }
        break;
    case 'f':
        if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
            p_ += 5;
            value.kind_ = Kind::Boolean;
            value.boolean_ = false;
            value.text_ = view(start, p_);
            return true;
        }
        break;
    default:
        if (is_digit(*p_) || *p_ == '+' || *p_ == '-' || *p_ == 'i' || *p_ == 'n')
            return parse_scalar_token(value);
        break;
    }
    return fail(p_, "expected a value");
}

bool Parser::parse_scalar_token(Value& value) {
    const char* start = p_;
    while (p_ < end_ && is_token_char(*p_))
        ++p_;
    std::string_view token = view(start, p_);
    // Dates and times are told apart by their shape before numbers are tried, so `1234-5` is
    // reported as an invalid date-time and not as an invalid number.
    bool date = token.size() > 4 && is_digit(token[0]) && is_digit(token[1]) && is_digit(token[2]) &&
                is_digit(token[3]) && token[4] == '-';
    bool time = token.size() > 2 && is_digit(token[0]) && is_digit(token[1]) && token[2] == ':';
    // The space is taken just when a time clearly follows. `1979-05-27 07:32:00` becomes one
    // token, while in `1979-05-27 # note` the date ends at the space and the rest is left for the
    // caller.
    if (date && token.size() == 10 && end_ - p_ >= 4 && p_[0] == ' ' && is_digit(p_[1]) && is_digit(p_[2]) &&
        p_[3] == ':') {
        // A date and a time may be separated by a space.
        ++p_;
        while (p_ < end_ && is_token_char(*p_))
            ++p_;
        token = view(start, p_);
    }
    value.text_ = token;
    if (date || time) {
        if (!parse_date_time(token, value.kind_, value.date_time_))
            return fail(start, "invalid date-time");
        return true;
    }
    // Integers come first, and parse_float refuses a token that has neither a dot nor an exponent,
    // so `10` cannot end up as a float.
    switch (parse_integer(token, value.integer_)) {
    case IntegerSyntax::Valid:
        value.kind_ = Kind::Integer;
        return true;
    case IntegerSyntax::OutOfRange:
        return fail(start, "integer out of range");
    case IntegerSyntax::NotInteger:
        break;
    }
    if (parse_float(token, value.floating_)) {
        value.kind_ = Kind::Float;
        return true;
    }
    bool decimal = token.find_first_of(".eE") != std::string_view::npos;
    return fail(start, decimal ? "invalid float" : "invalid number");
}

bool Parser::parse_array(Value& value, std::size_t depth) {
    const char* start = p_;
    ++p_;
    // Nested arrays add to the same deque, which does not move its elements, so this pointer and
    // the item reference below stay valid through the recursion.
    Composite* body = &storage_.composites.emplace_back();
    while (true) {
        const char* before = p_;
        if (!skip_trivia())
            return false;
        if (p_ == end_)
            return fail(start, "unterminated array");
        if (*p_ == ']') {
            // Reached for empty brackets or after a trailing comma, in which case trailing_comma
            // is still set from the last round.
            body->closing = view(before, p_);
            ++p_;
            break;
        }
        // Catches `[,]` and `[1,,2]`: a comma must follow a value.
        if (*p_ == ',')
            return fail(p_, "expected a value");
        ArrayItem& item = body->items.emplace_back();
        item.before = view(before, p_);
        if (!parse_value(item.value, depth + 1))
            return false;
        const char* after = p_;
        if (!skip_trivia())
            return false;
        item.after = view(after, p_);
        if (p_ == end_)
            return fail(start, "unterminated array");
        if (*p_ == ',') {
            ++p_;
            body->trailing_comma = true;
            continue;
        }
        if (*p_ == ']') {
            body->trailing_comma = false;
            ++p_;
            break;
        }
        return fail(p_, "expected ',' or ']' in array");
    }
    value.kind_ = Kind::Array;
    // The text of an array is spread over the pieces in its body, so there is no single view to
    // keep.
    value.text_ = {};
    value.composite_ = body;
    return true;
}

bool Parser::parse_inline_table(Value& value, std::size_t depth) {
    const char* start = p_;
    ++p_;
    Composite* body = &storage_.composites.emplace_back();
    // The table gets no parent, which keeps its dotted subtables apart from the tables around it.
    // The depth continues from the value's, so mixing arrays and inline tables does not escape the
    // limit.
    Table* table = new_table(Table::Form::Inline, nullptr, {}, static_cast<std::uint32_t>(depth), start);
    if (table == nullptr)
        return false;
    table->inline_body_ = body;
    body->table = table;
    while (true) {
        const char* before = p_;
        if (!skip_trivia())
            return false;
        if (p_ == end_)
            return fail(start, "unterminated inline table");
        if (*p_ == '}') {
            if (!body->entries.empty() && !body->trailing_comma)
                return fail(p_, "expected ',' or '}' in inline table");
            body->closing = view(before, p_);
            ++p_;
            break;
        }
        InlineEntry* entry = &storage_.inline_entries.emplace_back();
        entry->before = view(before, p_);
        const char* key_start = p_;
        if (!parse_key(entry->key))
            return false;
        const char* key_after = p_;
        skip_whitespace();
        entry->key_after = view(key_after, p_);
        if (!at('='))
            return fail(p_, "expected '=' after key");
        ++p_;
        const char* value_before = p_;
        skip_whitespace();
        entry->value_before = view(value_before, p_);
        Table* target;
        // The key is resolved and checked for duplicates before the value is read, so a repeated
        // key is reported at the key even if its value is broken as well.
        if (!resolve_dotted(table, entry->key, key_start, target))
            return false;
        std::string_view name = entry->key[entry->key.size() - 1].name;
        if (target->find(name) != nullptr)
            return fail(key_start, "duplicate key");
        // Counts from the table that gets the value, so the names of a dotted key use up nesting
        // depth: in a table at depth 1, `a.b = 1` puts the value at depth 3.
        if (!parse_value(entry->value, target->depth_ + 1u))
            return false;
        const char* after = p_;
        if (!skip_trivia())
            return false;
        entry->after = view(after, p_);
        // Points to the innermost table, not to the inline table itself: for `{ a.b = 1 }` it is
        // a. Edits use it to find all entries of a dotted table.
        entry->table = target;
        Item& item = target->add(name).item;
        item.type_ = Item::Type::Value;
        item.value_ = &entry->value;
        item.inline_entry_ = entry;
        body->entries.push_back(entry);
        if (p_ == end_)
            return fail(start, "unterminated inline table");
        if (*p_ == ',') {
            ++p_;
            body->trailing_comma = true;
            continue;
        }
        if (*p_ == '}') {
            body->trailing_comma = false;
            ++p_;
            break;
        }
        return fail(p_, "expected ',' or '}' in inline table");
    }
    value.kind_ = Kind::Table;
    value.text_ = {};
    value.composite_ = body;
    return true;
}

// Walks all but the last part of a key from `base`, making the tables that dotted keys define.
bool Parser::resolve_dotted(Table* base, const Key& key, const char* where, Table*& target) {
    // For `a.b.c = 1` this finds or makes a and b and returns b; a key of one part returns base
    // itself.
    Table* table = base;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
        std::string_view name = key[i].name;
        Item* item = table->find_mutable(name);
        if (item == nullptr) {
            Table* child = new_table(Table::Form::Dotted, table, name, table->depth_ + 1, where);
            if (child == nullptr)
                return false;
            // The section is the table whose lines or entries hold the key, not the direct parent,
            // because that is where more keys for the child would be written.
            child->section_ = base;
            Item& added = table->add(name).item;
            added.type_ = Item::Type::Table;
            added.table_ = child;
            table = child;
            continue;
        }
        if (item->type_ == Item::Type::Table) {
            Table* child = item->table_;
            // A table made by a deeper header can still be filled once by dotted keys. After
            // `[a.b.c]`, the line `b.x = 1` under `[a]` makes b a dotted table of section a, and a
            // later `[a.b]` is refused.
            if (child->form_ == Table::Form::Implicit) {
                child->form_ = Table::Form::Dotted;
                child->section_ = base;
            }
            if (child->form_ == Table::Form::Dotted) {
                table = child;
                continue;
            }
            // A table opened by its own header cannot be added to with dotted keys from elsewhere.
            return fail(where, "table already defined");
        }
        if (item->type_ == Item::Type::ArrayOfTables)
            return fail(where, "key already defined as an array of tables");
        if (item->value_->is_table())
            return fail(where, "inline tables cannot be extended");
        return fail(where, "duplicate key");
    }
    target = table;
    return true;
}

bool Parser::parse_key_value(Line& line) {
    line.type = Line::Type::KeyValue;
    const char* key_start = p_;
    if (!parse_key(line.key))
        return false;
    const char* key_after = p_;
    skip_whitespace();
    line.key_after = view(key_after, p_);
    if (!at('='))
        return fail(p_, "expected '=' after key");
    ++p_;
    const char* value_before = p_;
    skip_whitespace();
    line.value_before = view(value_before, p_);
    Table* target;
    if (!resolve_dotted(section_, line.key, key_start, target))
        return false;
    std::string_view name = line.key[line.key.size() - 1].name;
    // Checked before the value is parsed, so the error points to the second use of the key.
    if (target->find(name) != nullptr)
        return fail(key_start, "duplicate key");
    if (!parse_value(line.value, target->depth_ + 1u))
        return false;
    // The item is added after this, so a line with stray text behind its value defines nothing.
    if (!line_end(line.trailer, line.newline, "expected a newline after the value"))
        return false;
    line.table = target;
    Item& item = target->add(name).item;
    item.type_ = Item::Type::Value;
    // A pointer into the line, so there is one copy of the value and replacing it changes both the
    // text and the tables.
    item.value_ = &line.value;
    item.line_ = &line;
    return true;
}

bool Parser::parse_header(Line& line) {
    // The brackets must touch: in `[ [a]]` the second one is taken as the start of a key and
    // refused.
    bool array = p_ + 1 < end_ && p_[1] == '[';
    line.type = array ? Line::Type::ArrayHeader : Line::Type::Header;
    p_ += array ? 2 : 1;
    const char* key_before = p_;
    skip_whitespace();
    line.key_before = view(key_before, p_);
    const char* key_start = p_;
    if (!parse_key(line.key))
        return false;
    const char* key_after = p_;
    skip_whitespace();
    line.key_after = view(key_after, p_);
    if (!at(']') || (array && !(p_ + 1 < end_ && p_[1] == ']')))
        return fail(p_, array ? "expected ']]' after the table name" : "expected ']' after the table name");
    p_ += array ? 2 : 1;
    // The whole line is checked before the tree is touched, so a malformed header creates no
    // tables.
    if (!line_end(line.trailer, line.newline, "expected a newline after the table header"))
        return false;

    Table* table = storage_.root;
    for (std::size_t i = 0; i + 1 < line.key.size(); ++i) {
        std::string_view name = line.key[i].name;
        Item* item = table->find_mutable(name);
        if (item == nullptr) {
            // `[a.b]` without an earlier `[a]` makes a as an implicit table, which may still get a
            // header of its own later.
            Table* child = new_table(Table::Form::Implicit, table, name, table->depth_ + 1, key_start);
            if (child == nullptr)
                return false;
            Item& added = table->add(name).item;
            added.type_ = Item::Type::Table;
            added.table_ = child;
            table = child;
        } else if (item->type_ == Item::Type::Table) {
            table = item->table_;
        } else if (item->type_ == Item::Type::ArrayOfTables) {
            // A path through an array of tables means its newest element: after two `[[fruit]]`
            // headers, `[fruit.skin]` belongs to the second. The list is never empty, as it is
            // made together with its first element.
            table = const_cast<Table*>(item->tables_->back());
        } else if (item->value_->is_table()) {
            return fail(key_start, "inline tables cannot be extended");
        } else if (item->value_->is_array()) {
            return fail(key_start, "static arrays cannot be extended");
        } else {
            return fail(key_start, "duplicate key");
        }
    }
    std::string_view name = line.key[line.key.size() - 1].name;
    Item* item = table->find_mutable(name);
    Table* opened;
    if (array) {
        // `[[a]]` can extend only what other `[[a]]` headers began. An array written as a value is
        // complete where it stands and gets its own message.
        if (item != nullptr && item->type_ != Item::Type::ArrayOfTables) {
            if (item->type_ == Item::Type::Value && item->value_->is_array())
                return fail(key_start, "static arrays cannot be extended");
            return fail(key_start, "duplicate key");
        }
        // Each such header opens a new element, so keys repeated under the next one are no
        // duplicates.
        opened = new_table(Table::Form::ArrayElement, table, name, table->depth_ + 1, key_start);
        if (opened == nullptr)
            return false;
        if (item == nullptr) {
            Item& added = table->add(name).item;
            added.type_ = Item::Type::ArrayOfTables;
            added.tables_ = &storage_.arrays.emplace_back();
            item = &added;
        }
        item->tables_->push_back(opened);
    } else if (item == nullptr) {
        opened = new_table(Table::Form::Header, table, name, table->depth_ + 1, key_start);
        if (opened == nullptr)
            return false;
        Item& added = table->add(name).item;
        added.type_ = Item::Type::Table;
        added.table_ = opened;
    } else if (item->type_ == Item::Type::Table && item->table_->form_ == Table::Form::Implicit) {
        // Turns the implicit table into one with a header, keeping its subtables. It works once:
        // after `[a.b]` and `[a]`, another `[a]` finds the form Header and fails.
        opened = item->table_;
        opened->form_ = Table::Form::Header;
    } else {
        if (item->type_ == Item::Type::Value && item->value_->is_table())
            return fail(key_start, "inline tables cannot be extended");
        return fail(key_start, item->type_ == Item::Type::Value ? "duplicate key" : "table already defined");
    }
    opened->header_ = &line;
    // A table with a header is its own section: its keys stand in the lines below it, and dotted
    // tables made there refer back to it.
    opened->section_ = opened;
    line.table = opened;
    section_ = opened;
    return true;
}

Value parse_rendered_value(Storage& storage, std::string_view text) {
    Value value;
    // The value keeps views into text, so the text must already belong to the storage. Bodies and
    // inline tables it contains are added to the storage's pools as well.
    Parser parser(storage, text);
    if (!parser.parse_lone_value(value))
        fail_invariant("a rendered TOML value does not parse back");
    return value;
}

Key parse_rendered_key(Storage& storage, std::string_view text) {
    Key key;
    Parser parser(storage, text);
    // The text was rendered by the program itself, so a failure is a broken invariant and not a
    // user's error, and no ParseError is made.
    if (!parser.parse_lone_key(key))
        fail_invariant("a rendered TOML key does not parse back");
    return key;
}

std::optional<ParseError> parse_source(Storage& storage) {
    std::string_view body = storage.source;
    // The mark is noted and then cut off, so it is not taken for the start of a key and does not
    // count in the column of an error on the first line.
    if (body.starts_with("\xef\xbb\xbf")) {
        storage.byte_order_mark = true;
        body.remove_prefix(3);
    }
    Parser parser(storage, body);
    if (!parser.parse_document())
        return parser.error();
    return std::nullopt;
}

} // namespace korvo_studio_lib::platform::toml::detail
