#pragma once

// A JSON reader that remembers where each value ended, so that the typed readers built on it can say
// "invalid type: string \"x\", expected u16 at line 3 column 12". Objects keep every member in
// order, repeated names included, so callers decide what a repeated name means.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_studio_lib::platform::json {

using Json = nlohmann::ordered_json;
template <typename T> using Result = std::expected<T, std::string>;

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Member;

struct Value {
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    // A string's decoded text, or a number's literal as written.
    std::string text;
    std::vector<Value> items;
    std::vector<Member> members;
    // Line and column of the value's last character; absent for values not read from text.
    std::optional<Position> end;

    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    // The last member of that name (a repeated name keeps its last value), or null.
    const Value* find(std::string_view name) const;
};

struct Member {
    std::string name;
    std::optional<Position> name_end;
    Value value;
};

enum class Positions : std::uint8_t { Keep, Drop };

// Reads one JSON value followed only by white space. Errors carry " at line L column C".
Result<Value> parse(std::string_view text, Positions positions = Positions::Keep);

// Converts to the order-preserving tree; a repeated name keeps its first place and its last value.
Json to_json(const Value& value);

// Appends a member to an object without looking its name up, for a name known to be new: the
// order-preserving object's own insert searches every earlier member, which makes building an
// object of n members cost n² (a project file's 840 000 clock keys took minutes).
void append_member(Json& object, std::string name, Json value);
Value from_json(const Json& json);

// --- typed reading --------------------------------------------------------------------------------

// "invalid type: <what the value is>, expected <expected>" with the value's position when known.
std::string invalid_type(const Value& value, std::string_view expected);
std::string with_position(std::string message, const std::optional<Position>& position);

Result<std::string> as_string(const Value& value);
Result<bool> as_bool(const Value& value);
// A whole, non-negative number up to max; `expected` names the kind ("u16", "u32", "u8").
Result<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max, std::string_view expected);
Result<std::vector<std::string>> as_string_list(const Value& value);
Result<std::vector<std::uint8_t>> as_byte_list(const Value& value);
// An object of strings; a repeated name keeps its last value; the result is sorted by name.
Result<std::map<std::string, std::string>> as_string_map(const Value& value);

// One field of a record; `alias` is a second spelling accepted when reading.
struct Field {
    std::string_view name;
    std::string_view alias = {};
};

// A record given as an object (any subset of its fields, other names ignored, each field at most
// once) or as an array of the field values in field order (trailing ones may be left out).
struct Record {
    const Value* source = nullptr;
    std::string_view type_name;
    std::span<const Field> fields;
    std::vector<const Value*> values; // one per field, null when absent
    bool from_array = false;

    const Value* operator[](std::size_t index) const { return values[index]; }
    // The reader's error for a required field that is absent.
    std::string missing(std::size_t index) const;
};

// `type_name` is what messages call the record, such as "struct Settings".
Result<Record> read_record(const Value& value, std::string_view type_name, std::span<const Field> fields);

} // namespace korvo_studio_lib::platform::json
