/*
 * Splits Python-style source text into tokens, with Indent and Dedent tokens for block structure,
 * and records errors as diagnostics while it carries on. The main loop alternates between
 * indentation(), which handles the start of a logical line, and step(), which consumes one item;
 * finish() then closes whatever is still open. The bracket depth links them: inside brackets, line
 * breaks and leading spaces produce no tokens. Columns are measured from the start of the current
 * line, so whatever consumes a line break must update the line number and line start together.
 */
#include "lexer.h"

#include <array>
#include <cmath>

namespace korvo_standin {

namespace {

constexpr std::array keywords = {"False",  "None",   "True",    "and",      "as",       "assert", "async",
                                 "await",  "break",  "class",   "continue", "def",      "del",    "elif",
                                 "else",   "except", "finally", "for",      "from",     "global", "if",
                                 "import", "in",     "is",      "lambda",   "nonlocal", "not",    "or",
                                 "pass",   "raise",  "return",  "try",      "while",    "with",   "yield"};

// Longest first, so that "//=" wins over "//" and "/".
constexpr std::array operators = {"**=", "//=", ">>=", "<<=", "->", "**", "//", "<<", ">>", "<=", ">=",
                                  "==",  "!=",  "+=",  "-=",  "*=", "/=", "%=", "&=", "|=", "^=", "+",
                                  "-",   "*",   "/",   "%",   "&",  "|",  "^",  "~",  "<",  ">",  "(",
                                  ")",   "[",   "]",   "{",   "}",  ",",  ":",  ".",  ";",  "=",  "@"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// Bytes from 0x80 up count as letters, which keeps a multi-byte UTF-8 character together within a
// name. The cast is needed because char may be signed, making such bytes negative.
bool is_identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool is_identifier_char(char c) {
    return is_identifier_start(c) || is_digit(c);
}

// 99 is larger than any base in use, so a plain "digit_value(c) < base" also rejects characters
// that are no digits.
int digit_value(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// Keeps a view of the source, which must outlive it. Like its result, an instance serves for one
// run().
class Lexer {
  public:
    explicit Lexer(std::string_view source) : source_(source) {}

    TokenList run() {
        while (position_ < source_.size()) {
            // Each pass either skips one blank or comment line or clears at_line_start_, after
            // which step() takes over until the next line break outside brackets.
            if (at_line_start_ && depth_ == 0) {
                if (!indentation())
                    break;
                continue;
            }
            step();
        }
        finish();
        return std::move(result_);
    }

  private:
    std::string_view source_;
    std::size_t position_ = 0;
    int line_ = 1;
    std::size_t line_start_ = 0;
    int depth_ = 0;
    bool at_line_start_ = true;
    std::vector<int> indents_ = {0};
    std::vector<std::pair<std::string, Span>> open_brackets_;
    TokenList result_;

    // Gives a zero character past the end, so looking ahead needs no bounds check. A zero byte in
    // the source looks the same, which is why loops that scan to the end test position_ as well.
    char peek(std::size_t ahead = 0) const {
        return position_ + ahead < source_.size() ? source_[position_ + ahead] : '\0';
    }
    // Counts UTF-16 units, not bytes, so a two-byte "é" before the offset moves the column by one.
    // The offset must not lie before the current line start.
    int column_at(std::size_t offset) const {
        return utf16_length(source_.substr(line_start_, offset - line_start_));
    }
    // Ends at the current position, so the token has to be consumed first. The start is passed in
    // because a triple-quoted string can begin on an earlier line.
    Span span_from(int line, int column) const { return {line, column, line_, column_at(position_)}; }

    void error(Span span, std::string message) {
        result_.diagnostics.push_back({Severity::Error, span, std::move(message)});
    }

    // Leaves the numeric fields alone; number() fills them in afterwards on the last token.
    void push(TokenKind kind, std::string text, Span span) {
        Token token;
        token.kind = kind;
        token.text = std::move(text);
        token.span = span;
        result_.tokens.push_back(std::move(token));
    }

    // Consumes one line break at the current position.
    void new_line() {
        // A carriage return with a line feed is one break; either alone is one too.
        if (peek() == '\r' && peek(1) == '\n')
            ++position_;
        ++position_;
        ++line_;
        line_start_ = position_;
    }

    // Also true when there are no tokens yet. Callers use it to avoid a Newline token for a line
    // that held nothing.
    bool last_is_line_end() const {
        return result_.tokens.empty() || result_.tokens.back().kind == TokenKind::Newline ||
               result_.tokens.back().kind == TokenKind::Indent ||
               result_.tokens.back().kind == TokenKind::Dedent;
    }

    // Measures the indentation of a new logical line; blank and comment lines are skipped.
    // Answers false at the end of the text.
    bool indentation() {
        int width = 0;
        while (peek() == ' ' || peek() == '\t' || peek() == '\f') {
            // A tab moves to the next multiple of 8, so three spaces and a tab make 8, and a form
            // feed starts again at 0.
            width = peek() == '\t' ? (width / 8 + 1) * 8 : peek() == ' ' ? width + 1 : 0;
            ++position_;
        }
        if (position_ >= source_.size())
            return false;
        // Only the comment is consumed here; its line break is handled below like that of a blank
        // line, so neither kind affects the indentation levels.
        if (peek() == '#') {
            while (position_ < source_.size() && peek() != '\n' && peek() != '\r')
                ++position_;
        }
        if (position_ >= source_.size())
            return false;
        if (peek() == '\n' || peek() == '\r') {
            new_line();
            return true;
        }
        at_line_start_ = false;
        const int column = column_at(position_);
        const Span here{line_, column, line_, column};
        // One deeper line opens exactly one level, however far it moves. The stack grows from 0
        // upwards, so its last entry is the current level.
        if (width > indents_.back()) {
            indents_.push_back(width);
            push(TokenKind::Indent, "", {line_, 0, line_, column});
        } else if (width < indents_.back()) {
            // One line can close several levels: with levels 0, 4, 8 a line at 0 gives two Dedent
            // tokens.
            while (width < indents_.back()) {
                indents_.pop_back();
                push(TokenKind::Dedent, "", here);
            }
            // With levels 0, 4, 8 a line at 6 closes 8, finds 4 and is reported. Keeping 6 as a
            // level stops the following lines at 6 from being reported again.
            if (width != indents_.back()) {
                error(here, "unindent does not match any outer indentation level");
                indents_.push_back(width);
            }
        }
        return true;
    }

    // Consumes at least one character on every path, which is what makes the main loop end. The
    // order of the tests matters: ".5" has to be seen as a number before the dot is tried as an
    // operator.
    void step() {
        const char c = peek();
        const int line = line_;
        const int column = column_at(position_);
        if (c == ' ' || c == '\t' || c == '\f') {
            ++position_;
        } else if (c == '#') {
            while (position_ < source_.size() && peek() != '\n' && peek() != '\r')
                ++position_;
        } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
            // A backslash before the break joins two lines: no Newline token is made, and
            // at_line_start_ stays false, so the next line's indentation is not measured.
            ++position_;
            new_line();
        } else if (c == '\n' || c == '\r') {
            if (depth_ == 0 && !last_is_line_end())
                push(TokenKind::Newline, "", {line, column, line, column + 1});
            new_line();
            // Inside brackets this stays false, so continuation lines may be indented freely.
            at_line_start_ = depth_ == 0;
        } else if (is_identifier_start(c)) {
            const std::size_t start = position_;
            while (position_ < source_.size() && is_identifier_char(peek()))
                ++position_;
            std::string word(source_.substr(start, position_ - start));
            const TokenKind kind = is_keyword(word) ? TokenKind::Keyword : TokenKind::Name;
            push(kind, std::move(word), span_from(line, column));
        } else if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
            number(line, column);
        } else if (c == '"' || c == '\'') {
            string(line, column);
        } else {
            // The first match is taken, so this depends on the longest-first order of the table.
            for (std::string_view spelling : operators) {
                if (source_.substr(position_, spelling.size()) == spelling) {
                    position_ += spelling.size();
                    if (spelling == "(" || spelling == "[" || spelling == "{") {
                        ++depth_;
                        open_brackets_.emplace_back(std::string(spelling), span_from(line, column));
                    } else if (spelling == ")" || spelling == "]" || spelling == "}") {
                        // A closing bracket with nothing open is consumed and reported but makes
                        // no token, and the depth cannot drop below 0.
                        if (depth_ == 0) {
                            error(span_from(line, column), "unmatched '" + std::string(spelling) + "'");
                            return;
                        }
                        --depth_;
                        open_brackets_.pop_back();
                    }
                    push(TokenKind::Operator, std::string(spelling), span_from(line, column));
                    return;
                }
            }
            // One whole character, so that a non-ASCII one is named in full.
            std::size_t length = 1;
            while (position_ + length < source_.size() &&
                   (static_cast<unsigned char>(source_[position_ + length]) & 0xC0) == 0x80)
                ++length;
            std::string character(source_.substr(position_, length));
            position_ += length;
            error(span_from(line, column), "invalid character '" + character + "'");
        }
    }

    // Reads the spelling first and judges it afterwards. A bad literal still becomes an Integer
    // token after its error, so the token stream keeps a number in that place. digits collects the
    // text without prefix and underscores for the conversion.
    void number(int line, int column) {
        const std::size_t start = position_;
        int base = 10;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X'))
            base = 16;
        else if (peek() == '0' && (peek(1) == 'b' || peek(1) == 'B'))
            base = 2;
        else if (peek() == '0' && (peek(1) == 'o' || peek(1) == 'O'))
            base = 8;
        bool valid = true;
        bool is_float = false;
        std::string digits;
        // Underscores may stand only between two digits (and right after a base prefix).
        auto read_digits = [&](int digit_base, bool after_prefix) {
            // Tracks whether an underscore may come next. "1_000" and "0x_FF" pass; "1__0" fails
            // at the second underscore, "1_" because it ends on one, and "0x" because no digit was
            // read.
            bool last_digit = after_prefix;
            bool any = false;
            while (position_ < source_.size()) {
                const char d = peek();
                if (d == '_') {
                    if (!last_digit)
                        valid = false;
                    last_digit = false;
                } else if (digit_value(d) < digit_base) {
                    digits += d;
                    last_digit = true;
                    any = true;
                } else {
                    break;
                }
                ++position_;
            }
            if (!last_digit || !any)
                valid = false;
        };
        if (base != 10) {
            position_ += 2;
            read_digits(base, true);
        } else {
            // A literal such as ".5" has no digits before the point, and reading them would mark
            // it as invalid.
            if (peek() != '.')
                read_digits(10, false);
            // The point belongs to the number in "1.5" and in "1." before a space, but not before
            // a letter: "1.real" gives the number 1, a dot and a name.
            if (peek() == '.' && (is_digit(peek(1)) || !is_identifier_start(peek(1)))) {
                is_float = true;
                digits += '.';
                ++position_;
                if (is_digit(peek()))
                    read_digits(10, false);
            }
            // The e counts as an exponent only when a digit follows, with or without a sign.
            // Otherwise it is left for the loop below, which makes "1e" one bad literal.
            if ((peek() == 'e' || peek() == 'E') &&
                (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
                is_float = true;
                digits += 'e';
                ++position_;
                if (peek() == '+' || peek() == '-')
                    digits += source_[position_++];
                read_digits(10, false);
            }
        }
        // A number running straight into letters ("12abc", "0b102") is one bad literal.
        while (position_ < source_.size() && is_identifier_char(peek())) {
            valid = false;
            ++position_;
        }
        const Span span = span_from(line, column);
        const std::string written(source_.substr(start, position_ - start));
        if (!valid) {
            error(span, "invalid number literal '" + written + "'");
            push(TokenKind::Integer, written, span);
            return;
        }
        if (is_float) {
            push(TokenKind::Float, written, span);
            result_.tokens.back().real = std::strtod(digits.c_str(), nullptr);
            return;
        }
        // "012" is refused, while "0" and "00" are accepted as zero. Floats have already returned,
        // so "01.5" is not affected.
        if (base == 10 && digits.size() > 1 && digits[0] == '0' &&
            digits.find_first_not_of('0') != std::string::npos) {
            error(span, "leading zeros are not allowed in decimal numbers (use 0o for octal)");
            push(TokenKind::Integer, written, span);
            return;
        }
        std::uint64_t value = 0;
        for (char d : digits) {
            const std::uint64_t digit = static_cast<std::uint64_t>(digit_value(d));
            // Tests before multiplying, because the product itself could wrap round.
            // 18446744073709551615 just passes; with a final 6 the limit becomes
            // 1844674407370955160, one less than the value so far, and the literal is reported and
            // given the value 0.
            if (value > (UINT64_MAX - digit) / static_cast<std::uint64_t>(base)) {
                error(span, "integer literal '" + written + "' is too large");
                value = 0;
                break;
            }
            value = value * static_cast<std::uint64_t>(base) + digit;
        }
        push(TokenKind::Integer, written, span);
        result_.tokens.back().integer = value;
    }

    // The token text is the decoded content without quotes. Its span covers the quotes too and may
    // run over several lines.
    void string(int line, int column) {
        const char quote = peek();
        // Both following characters must be quotes, so an empty string "" is opened as a
        // single-quoted one and closed at once.
        const bool triple = peek(1) == quote && peek(2) == quote;
        position_ += triple ? 3 : 1;
        std::string value;
        while (true) {
            // The text read so far still becomes a token. In the single-line case the break is not
            // consumed, so step() can end the logical line as usual.
            if (position_ >= source_.size() || (!triple && (peek() == '\n' || peek() == '\r'))) {
                error({line, column, line, column + 1},
                      triple ? "unterminated triple-quoted string" : "unterminated string");
                push(TokenKind::String, value, span_from(line, column));
                return;
            }
            const char c = peek();
            if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
                position_ += triple ? 3 : 1;
                push(TokenKind::String, value, span_from(line, column));
                return;
            }
            // Only triple-quoted strings get here. Each kind of line break becomes one line feed
            // in the value.
            if (c == '\n' || c == '\r') {
                value += '\n';
                new_line();
                continue;
            }
            // A backslash as the very last character has nothing to escape; it is added as it is,
            // and the next round reports the unterminated string.
            if (c == '\\' && position_ + 1 < source_.size()) {
                const char e = peek(1);
                position_ += 2;
                switch (e) {
                case 'n':
                    value += '\n';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case '0':
                    value += '\0';
                    break;
                case '\\':
                    value += '\\';
                    break;
                case '\'':
                    value += '\'';
                    break;
                case '"':
                    value += '"';
                    break;
                // An escaped line feed adds nothing to the value. It has already been consumed
                // with the backslash, so the line counters are updated here and not through
                // new_line().
                case '\n':
                    ++line_;
                    line_start_ = position_;
                    break;
                case 'x':
                    // Exactly two hexadecimal digits make one byte, so \x41 gives "A". At the end
                    // of the source peek() returns no digit, so the escape is refused.
                    if (digit_value(peek()) < 16 && digit_value(peek(1)) < 16) {
                        value += static_cast<char>(digit_value(peek()) * 16 + digit_value(peek(1)));
                        position_ += 2;
                        break;
                    }
                    // The position is just past the x, so going back 2 starts the span at the
                    // backslash. The escape adds nothing, and reading continues with the
                    // characters after it.
                    error(span_from(line_, column_at(position_ - 2)), "invalid \\x escape");
                    break;
                default:
                    // An unknown escape keeps its backslash, so \d stays two characters.
                    value += '\\';
                    value += e;
                }
                continue;
            }
            value += c;
            ++position_;
        }
    }

    // Closes in a fixed order: Newline for an unfinished line, one Dedent for each open level,
    // then End. An empty source therefore gives just the End token.
    void finish() {
        const int column = column_at(position_);
        const Span end{line_, column, line_, column};
        // Each open bracket is reported where it was opened, not at the end of the text.
        for (const auto& [bracket, span] : open_brackets_)
            error(span, "'" + bracket + "' was never closed");
        if (!last_is_line_end())
            push(TokenKind::Newline, "", end);
        // The base level 0 stays, as indentation() also never removes it.
        while (indents_.size() > 1) {
            indents_.pop_back();
            push(TokenKind::Dedent, "", end);
        }
        push(TokenKind::End, "", end);
    }
};

} // namespace

bool is_keyword(std::string_view word) {
    // Case counts: "True" is a keyword and "true" is a name.
    for (std::string_view keyword : keywords)
        if (keyword == word)
            return true;
    return false;
}

TokenList tokenize(std::string_view source) {
    // A UTF-8 byte order mark is removed first; its bytes are above 0x80 and would otherwise be
    // read as the start of a name. Columns on the first line are counted without it.
    if (source.starts_with("\xEF\xBB\xBF"))
        source.remove_prefix(3);
    return Lexer(source).run();
}

} // namespace korvo_standin
