/*
 * Parses JSON text into a tree of Value nodes, which keep numbers as their literal text, and
 * converts that tree to and from Json. Parser walks the text once by recursive descent and stops
 * at the first error, which travels back through Result. The as_ functions and read_record then
 * check parsed values against what a caller wants, and name the place in the text if it was kept.
 * Repeated object members stay in the tree and each reader settles them: the last wins in find,
 * to_json and as_string_map, while read_record refuses a repeated field.
 */
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <unordered_map>

namespace korvo_studio_lib::platform::json {

namespace {

// Deep enough for any real settings or arguments, shallow enough that hostile input cannot
// exhaust the stack.
constexpr int max_depth = 128;

// The toolkit switches the process to the user's locale, where strtod may expect a decimal comma;
// JSON numbers always use a point.
double parse_double(const std::string& literal)
{
    // A function-local static: created once, even when several threads parse, and reused for each
    // later number.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return ::strtod_l(literal.c_str(), nullptr, c_locale);
}

// One pass over one text. index_ is the next unread byte. Where a wrong character is found, it is
// usually advanced over before the message is built, which makes its column count from 1: in "1 2"
// the stray 2 is reported at column 3.
class Parser {
public:
    Parser(std::string_view text, Positions positions) : text_(text), positions_(positions) {}

    Result<Value> parse_document()
    {
        Value value;
        if (auto result = parse_value(value, 0); !result)
            return std::unexpected(result.error());
        skip_whitespace();
        if (index_ < text_.size()) {
            advance();
            return std::unexpected(error("trailing characters"));
        }
        return value;
    }

private:
    std::string_view text_;
    Positions positions_;
    std::size_t index_ = 0;
    std::size_t line_ = 1;
    // Index of the first byte of the current line. Columns are differences of byte indexes, so a
    // two-byte letter moves the column by two.
    std::size_t line_start_ = 0;

    Position position() const { return {line_, index_ - line_start_}; }
    // What goes into the tree. error() does not use this, so a syntax error names its place even
    // under Positions::Drop; only later checks on such a tree give messages without one.
    std::optional<Position> kept_position() const
    {
        if (positions_ == Positions::Drop)
            return std::nullopt;
        return position();
    }
    std::string error(std::string_view what) const { return with_position(std::string(what), position()); }

    bool at_end() const { return index_ >= text_.size(); }
    // Neither this nor advance() checks the bound, so at_end() has to be tested first.
    char peek() const { return text_[index_]; }
    void advance()
    {
        // Once a newline is taken the position is column 0 of the next line, and the first byte
        // there makes it column 1.
        if (text_[index_] == '\n') {
            ++line_;
            line_start_ = index_ + 1;
        }
        ++index_;
    }
    void skip_whitespace()
    {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            advance();
    }

    // Fills out, which must be a fresh Value, since text, items and members are appended to what
    // it holds. depth is the number of arrays and objects already open around this value, and the
    // + 1 counts the one about to open: 128 nested arrays parse, the 129th is refused.
    Result<void> parse_value(Value& out, int depth)
    {
        skip_whitespace();
        if (at_end())
            return std::unexpected(error("EOF while parsing a value"));
        char c = peek();
        switch (c) {
        case '{':
            return parse_object(out, depth + 1);
        case '[':
            return parse_array(out, depth + 1);
        case '"':
            out.kind = Value::Kind::String;
            if (auto r = parse_string(out.text); !r)
                return r;
            out.end = kept_position();
            return {};
        case 't':
            return parse_literal(out, "true", Value::Kind::Boolean, true);
        case 'f':
            return parse_literal(out, "false", Value::Kind::Boolean, false);
        case 'n':
            return parse_literal(out, "null", Value::Kind::Null, false);
        default:
            // A leading plus, a leading point and words such as NaN start no JSON value and get
            // the error below.
            if (c == '-' || (c >= '0' && c <= '9'))
                return parse_number(out);
            advance();
            return std::unexpected(error("expected value"));
        }
    }

    Result<void> parse_literal(Value& out, std::string_view word, Value::Kind kind, bool boolean)
    {
        // What follows the word is not looked at here: for "truex" this succeeds, and the x is
        // refused by the caller, as trailing characters or as a missing comma.
        for (char expected : word) {
            if (at_end())
                return std::unexpected(error("EOF while parsing a value"));
            if (peek() != expected) {
                advance();
                return std::unexpected(error("expected ident"));
            }
            advance();
        }
        out.kind = kind;
        out.boolean = boolean;
        out.end = kept_position();
        return {};
    }

    // Checks the grammar by hand, because strtod would also take hexadecimal, "inf" or a leading
    // plus. The literal is kept unchanged and its reading as integer or floating point is left to
    // later, so a large 64-bit integer loses no digits by passing through a double.
    Result<void> parse_number(Value& out)
    {
        std::size_t start = index_;
        auto digits = [&] {
            std::size_t count = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') {
                advance();
                ++count;
            }
            return count;
        };
        auto invalid = [&]() -> Result<void> {
            if (!at_end())
                advance();
            return std::unexpected(error(at_end() && index_ == text_.size() ? "EOF while parsing a value"
                                                                            : "invalid number"));
        };
        if (peek() == '-')
            advance();
        if (at_end())
            return invalid();
        // A leading zero stands alone: in "012" the number ends after the 0, and the 1 is left for
        // the caller to refuse.
        if (peek() == '0') {
            advance();
        } else if (digits() == 0) {
            return invalid();
        }
        if (!at_end() && peek() == '.') {
            advance();
            // The point and the exponent each need a digit after them: "1.5e-3" passes, "1." and
            // "1e+" do not.
            if (digits() == 0)
                return invalid();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-'))
                advance();
            if (digits() == 0)
                return invalid();
        }
        out.kind = Value::Kind::Number;
        out.text.assign(text_.substr(start, index_ - start));
        // A number no double can hold would be written back as null.
        if (!std::isfinite(parse_double(out.text)))
            return std::unexpected(error("number out of range"));
        out.end = kept_position();
        return {};
    }

    // Expects a real code point: parse_string has joined surrogate pairs and refused lone halves
    // before calling. Each byte after the first carries six bits, so U+20AC takes the third branch
    // and becomes E2 82 AC.
    static void append_utf8(std::string& out, std::uint32_t code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Shifts in four bits per digit, in either letter case: "00e9" gives 0xE9. Exactly four digits
    // are taken, so a fifth one is ordinary text of the string.
    Result<std::uint32_t> parse_hex4()
    {
        std::uint32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return std::unexpected(error("EOF while parsing a string"));
            char c = peek();
            advance();
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return std::unexpected(error("invalid escape"));
        }
        return code;
    }

    // Length of the UTF-8 sequence starting at index_, or 0 when it is not well formed.
    std::size_t utf8_length() const
    {
        auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(text_[index_ + offset]); };
        unsigned char lead = byte(0);
        // A lead below 0xC2 is a stray continuation byte or an overlong two-byte form, and one
        // from 0xF5 up would lie beyond U+10FFFF. The length check that follows must stay ahead of
        // the loop, because byte(k) reads without a bound.
        std::size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
        if (length == 0 || index_ + length > text_.size())
            return 0;
        for (std::size_t k = 1; k < length; ++k)
            if ((byte(k) & 0xC0) != 0x80)
                return 0;
        // The second byte settles what the lead leaves open: after E0 or F0 a low one makes an
        // overlong form, after ED a high one makes a surrogate, and after F4 a high one goes past
        // U+10FFFF.
        if (lead == 0xE0 && byte(1) < 0xA0)
            return 0;
        if (lead == 0xED && byte(1) > 0x9F)
            return 0;
        if (lead == 0xF0 && byte(1) < 0x90)
            return 0;
        if (lead == 0xF4 && byte(1) > 0x8F)
            return 0;
        return length;
    }

    Result<void> parse_string(std::string& out)
    {
        advance(); // opening quote
        while (true) {
            if (at_end())
                return std::unexpected(error("EOF while parsing a string"));
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return {};
            }
            // Raw newlines and tabs end here too; inside a string they have to be written as
            // escapes.
            if (c < 0x20) {
                advance();
                return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
            }
            if (c >= 0x80) {
                std::size_t length = utf8_length();
                if (length == 0) {
                    advance();
                    return std::unexpected(error("invalid unicode code point"));
                }
                out.append(text_.substr(index_, length));
                // Moved without advance(), which is right only because no byte of a multi-byte
                // sequence can be a newline, so the line count cannot change.
                index_ += length;
                continue;
            }
            advance();
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_end())
                return std::unexpected(error("EOF while parsing a string"));
            char escape = peek();
            advance();
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto code = parse_hex4();
                if (!code)
                    return std::unexpected(code.error());
                std::uint32_t value = *code;
                // Characters beyond U+FFFF are escaped as two units, a high half and then a low
                // one. A low half that comes first has nothing to complete.
                if (value >= 0xDC00 && value <= 0xDFFF)
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                if (value >= 0xD800 && value <= 0xDBFF) {
                    // The size is tested first, so both bytes exist when they are compared, and
                    // text that ends after the high half fails here.
                    if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u')
                        return std::unexpected(error("unexpected end of hex escape"));
                    advance();
                    advance();
                    auto low = parse_hex4();
                    if (!low)
                        return std::unexpected(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200, which is U+1F600.
                    value = 0x10000 + ((value - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, value);
                break;
            }
            default:
                return std::unexpected(error("invalid escape"));
            }
        }
    }

    Result<void> parse_array(Value& out, int depth)
    {
        // Arrays and objects recurse through parse_value, and this check, with its twin in
        // parse_object, is what bounds the stack.
        if (depth > max_depth)
            return std::unexpected(error("recursion limit exceeded"));
        out.kind = Value::Kind::Array;
        advance(); // [
        skip_whitespace();
        // The empty array is settled before the loop, because each round of the loop demands a
        // value.
        if (!at_end() && peek() == ']') {
            advance();
            out.end = kept_position();
            return {};
        }
        while (true) {
            Value item;
            if (auto r = parse_value(item, depth); !r)
                return r;
            out.items.push_back(std::move(item));
            skip_whitespace();
            if (at_end())
                return std::unexpected(error("EOF while parsing a list"));
            char c = peek();
            advance();
            if (c == ']')
                break;
            if (c != ',')
                return std::unexpected(error("expected `,` or `]`"));
            skip_whitespace();
            // Without this check "[1,]" would still fail, but in parse_value and as "expected
            // value"; here the message names the comma.
            if (!at_end() && peek() == ']') {
                advance();
                return std::unexpected(error("trailing comma"));
            }
        }
        out.end = kept_position();
        return {};
    }

    // Follows the same pattern as parse_array, with a name and a colon ahead of each value.
    // Members are kept in written order, and a repeated name is added again instead of being
    // refused.
    Result<void> parse_object(Value& out, int depth)
    {
        if (depth > max_depth)
            return std::unexpected(error("recursion limit exceeded"));
        out.kind = Value::Kind::Object;
        advance(); // {
        skip_whitespace();
        if (!at_end() && peek() == '}') {
            advance();
            out.end = kept_position();
            return {};
        }
        while (true) {
            skip_whitespace();
            if (at_end())
                return std::unexpected(error("EOF while parsing an object"));
            if (peek() != '"') {
                advance();
                return std::unexpected(error("key must be a string"));
            }
            Member member;
            if (auto r = parse_string(member.name); !r)
                return r;
            // Kept apart from the end of the value, so that read_record can report a duplicate at
            // its name.
            member.name_end = kept_position();
            skip_whitespace();
            if (at_end())
                return std::unexpected(error("EOF while parsing an object"));
            if (peek() != ':') {
                advance();
                return std::unexpected(error("expected `:`"));
            }
            advance();
            if (auto r = parse_value(member.value, depth); !r)
                return r;
            out.members.push_back(std::move(member));
            skip_whitespace();
            if (at_end())
                return std::unexpected(error("EOF while parsing an object"));
            char c = peek();
            advance();
            if (c == '}')
                break;
            if (c != ',')
                return std::unexpected(error("expected `,` or `}`"));
            skip_whitespace();
            if (!at_end() && peek() == '}') {
                advance();
                return std::unexpected(error("trailing comma"));
            }
        }
        out.end = kept_position();
        return {};
    }
};

// Goes by spelling, not by value: 1.0 and 1e2 count as floating point although both are whole
// numbers.
bool is_float_literal(std::string_view literal)
{
    return literal.find_first_of(".eE") != std::string_view::npos;
}

// Names a value for messages. A string goes through dump(), which quotes it and escapes control
// characters, so a newline in it does not split the message.
std::string describe(const Value& value)
{
    switch (value.kind) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Boolean:
        return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: {
        bool integer = !is_float_literal(value.text);
        if (integer) {
            std::int64_t signed_value;
            std::uint64_t unsigned_value;
            const char* first = value.text.data();
            const char* last = first + value.text.size();
            // An integer that fits neither 64-bit type is called floating point, in line with
            // to_json, which makes a double of it.
            integer = std::from_chars(first, last, signed_value).ec == std::errc{} ||
                      std::from_chars(first, last, unsigned_value).ec == std::errc{};
        }
        return (integer ? "integer `" : "floating point `") + value.text + "`";
    }
    case Value::Kind::String:
        return "string " + Json(value.text).dump();
    case Value::Kind::Array:
        return "sequence";
    case Value::Kind::Object:
        return "map";
    }
    return "value";
}

} // namespace

// Runs through all members without stopping at a match, so for {"a":1,"a":2} it gives the 2. The
// result points into this Value and is null when the name is absent.
const Value* Value::find(std::string_view name) const
{
    const Value* found = nullptr;
    for (const auto& member : members)
        if (member.name == name)
            found = &member.value;
    return found;
}

Result<Value> parse(std::string_view text, Positions positions)
{
    return Parser(text, positions).parse_document();
}

// Converts recursively and leaves the positions behind. An integer becomes signed if it fits, else
// unsigned, else a double: -5 is signed, 18446744073709551615 is unsigned, and one more than that
// is a double, which may round.
Json to_json(const Value& value)
{
    switch (value.kind) {
    case Value::Kind::Null:
        return nullptr;
    case Value::Kind::Boolean:
        return value.boolean;
    case Value::Kind::Number: {
        const char* first = value.text.data();
        const char* last = first + value.text.size();
        if (!is_float_literal(value.text)) {
            std::int64_t signed_value;
            if (std::from_chars(first, last, signed_value).ec == std::errc{})
                return signed_value;
            std::uint64_t unsigned_value;
            if (std::from_chars(first, last, unsigned_value).ec == std::errc{})
                return unsigned_value;
        }
        return parse_double(value.text);
    }
    case Value::Kind::String:
        return value.text;
    case Value::Kind::Array: {
        Json array = Json::array();
        for (const auto& item : value.items)
            array.push_back(to_json(item));
        return array;
    }
    case Value::Kind::Object: {
        Json object = Json::object();
        auto& members = object.get_ref<Json::object_t&>();
        // Where each name went, so that a repeated one finds its first place without a search.
        std::unordered_map<std::string_view, std::size_t> places;
        places.reserve(value.members.size());
        for (const auto& member : value.members) {
            // members.size() is the index the name gets if it is appended now, so it is read
            // before append_member runs. The keys are views into value.members, which stays
            // unchanged meanwhile. For {"a":1,"b":2,"a":3} the third round finds index 0 and
            // overwrites there, giving {"a":3,"b":2}.
            auto [place, added] = places.try_emplace(member.name, members.size());
            if (added)
                append_member(object, member.name, to_json(member.value));
            else
                (members.begin() + static_cast<std::ptrdiff_t>(place->second))->second = to_json(member.value);
        }
        return object;
    }
    }
    return nullptr;
}

// Adds without looking for the name, so the caller must know that it is new, or the object holds
// it twice. The Json passed in must already be an object, because get_ref throws for another type.
void append_member(Json& object, std::string name, Json value)
{
    auto& members = object.get_ref<Json::object_t&>();
    // The ordered map's own emplace compares the name with the members already there, which makes
    // building a large object quadratic; its base container just appends.
    static_cast<Json::object_t::Container&>(members).emplace_back(std::move(name), std::move(value));
}

// The way back from to_json. No source text lies behind the result, so member names carry no
// position.
Value from_json(const Json& json)
{
    Value value;
    switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        break;
    case Json::value_t::boolean:
        value.kind = Value::Kind::Boolean;
        value.boolean = json.get<bool>();
        break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        value.kind = Value::Kind::Number;
        // dump() writes 1.0 with its point, so is_float_literal still tells it from the integer 1.
        value.text = json.dump();
        break;
    case Json::value_t::string:
        value.kind = Value::Kind::String;
        value.text = json.get<std::string>();
        break;
    case Json::value_t::array:
    case Json::value_t::binary:
        value.kind = Value::Kind::Array;
        for (const auto& item : json)
            value.items.push_back(from_json(item));
        break;
    case Json::value_t::object:
        value.kind = Value::Kind::Object;
        for (const auto& [name, item] : json.items())
            value.members.push_back(Member{name, std::nullopt, from_json(item)});
        break;
    }
    return value;
}

// Without a kept position the message is returned as it came.
std::string with_position(std::string message, const std::optional<Position>& position)
{
    if (position)
        message += " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
    return message;
}

std::string invalid_type(const Value& value, std::string_view expected)
{
    return with_position("invalid type: " + describe(value) + ", expected " + std::string(expected), value.end);
}

// Nothing is converted: a number or null is refused, not turned into text.
Result<std::string> as_string(const Value& value)
{
    if (value.kind != Value::Kind::String)
        return std::unexpected(invalid_type(value, "a string"));
    return value.text;
}

Result<bool> as_bool(const Value& value)
{
    if (value.kind != Value::Kind::Boolean)
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.boolean;
}

// max is inclusive, and expected is the wording for the wanted type. An integer out of range, such
// as 300 or -1 for a max of 255, is an "invalid value". Anything else that does not fit is an
// "invalid type": a string, 1.5, the whole number 1e2, or an integer beyond 64 bits.
Result<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max, std::string_view expected)
{
    if (value.kind != Value::Kind::Number)
        return std::unexpected(invalid_type(value, expected));
    const char* first = value.text.data();
    const char* last = first + value.text.size();
    if (!is_float_literal(value.text)) {
        std::uint64_t number;
        if (std::from_chars(first, last, number).ec == std::errc{}) {
            if (number <= max)
                return number;
            return std::unexpected(with_position(
                "invalid value: integer `" + value.text + "`, expected " + std::string(expected), value.end));
        }
        // from_chars takes no minus sign for an unsigned type, so -1 gets this far; it is still an
        // integer, and the message says so.
        std::int64_t negative;
        if (std::from_chars(first, last, negative).ec == std::errc{})
            return std::unexpected(with_position(
                "invalid value: integer `" + value.text + "`, expected " + std::string(expected), value.end));
    }
    return std::unexpected(invalid_type(value, expected));
}

Result<std::vector<std::string>> as_string_list(const Value& value)
{
    if (value.kind != Value::Kind::Array)
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> list;
    list.reserve(value.items.size());
    // The first item that is no string fails the whole list, and the message gives the place of
    // that item, not of the list.
    for (const auto& item : value.items) {
        auto text = as_string(item);
        if (!text)
            return std::unexpected(text.error());
        list.push_back(std::move(*text));
    }
    return list;
}

Result<std::vector<std::uint8_t>> as_byte_list(const Value& value)
{
    if (value.kind != Value::Kind::Array)
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.items.size());
    for (const auto& item : value.items) {
        // The limit of 255 is what lets the cast below keep the value.
        auto byte = as_unsigned(item, 255, "u8");
        if (!byte)
            return std::unexpected(byte.error());
        bytes.push_back(static_cast<std::uint8_t>(*byte));
    }
    return bytes;
}

Result<std::map<std::string, std::string>> as_string_map(const Value& value)
{
    if (value.kind != Value::Kind::Object)
        return std::unexpected(invalid_type(value, "a map"));
    std::map<std::string, std::string> map;
    for (const auto& member : value.members) {
        auto text = as_string(member.value);
        if (!text)
            return std::unexpected(text.error());
        // Assignment, not insertion, so that the last of several equal names stays. The map sorts
        // by name, and the written order is lost.
        map[member.name] = std::move(*text);
    }
    return map;
}

// The message for a field whose entry in values is null; index must be below fields.size(). An
// array falls short by count, so each field missing from it gives the same text: one item for two
// fields reads "invalid length 1" and "with 2 elements".
std::string Record::missing(std::size_t index) const
{
    if (from_array)
        return with_position("invalid length " + std::to_string(source->items.size()) + ", expected " +
                                 std::string(type_name) + " with " + std::to_string(fields.size()) + " elements",
                             source->end);
    return with_position("missing field `" + std::string(fields[index].name) + "`", source->end);
}

// Lines a value up with a list of fields: values[i] belongs to fields[i] and points into value, or
// is null if the field is absent. The value must therefore outlive the record and stay unchanged.
// An absent field is no error here; it is left to the caller, who gets the text from missing().
Result<Record> read_record(const Value& value, std::string_view type_name, std::span<const Field> fields)
{
    Record record{&value, type_name, fields, std::vector<const Value*>(fields.size(), nullptr), false};
    if (value.kind == Value::Kind::Array) {
        record.from_array = true;
        // An array is matched by place, item 0 to fields[0] and so on. More items than fields
        // would run past the end of values, while fewer leave its last entries null.
        if (value.items.size() > fields.size())
            return std::unexpected(with_position("invalid length " + std::to_string(value.items.size()) +
                                                     ", expected " + std::string(type_name) + " with " +
                                                     std::to_string(fields.size()) + " elements",
                                                 value.end));
        for (std::size_t i = 0; i < value.items.size(); ++i)
            record.values[i] = &value.items[i];
        return record;
    }
    if (value.kind != Value::Kind::Object)
        return std::unexpected(invalid_type(value, type_name));
    // A member that matches no field is passed over without an error.
    for (const auto& member : value.members) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // An empty alias means that the field has none; without the test, a member named ""
            // would match it.
            if (member.name != fields[i].name && (fields[i].alias.empty() || member.name != fields[i].alias))
                continue;
            // This also catches a name used together with its alias, and reports it under the main
            // name. A field given as null counts as present, since the pointer to it is not null.
            if (record.values[i])
                return std::unexpected(
                    with_position("duplicate field `" + std::string(fields[i].name) + "`", member.name_end));
            record.values[i] = &member.value;
            break;
        }
    }
    return record;
}

} // namespace korvo_studio_lib::platform::json
