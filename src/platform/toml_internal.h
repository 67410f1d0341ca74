#pragma once

// The concrete syntax the document keeps beside its semantic view. Only the TOML sources include
// this header.

#include "platform/toml.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvo_studio_lib::platform::toml::detail {

// Owns the text that edits and decoded escapes add; views into it stay valid for the document's
// life because blocks never move.
class TextArena {
  public:
    std::string_view store(std::string_view text);

  private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
};

struct KeyPart {
    // As written, quotes included; a view into the key's own text.
    std::string_view text;
    std::string_view name;
};

// A key as written: one part or several joined by dots, with the whitespace around the dots.
struct Key {
    std::string_view text;
    KeyPart first;
    std::vector<KeyPart> rest;

    std::size_t size() const { return 1 + rest.size(); }
    const KeyPart& operator[](std::size_t index) const { return index == 0 ? first : rest[index - 1]; }
    // The text of the first `count` parts with the dots between them.
    std::string_view prefix(std::size_t count) const {
        const KeyPart& last = (*this)[count - 1];
        return {text.data(), static_cast<std::size_t>(last.text.data() + last.text.size() - text.data())};
    }
};

struct ArrayItem {
    // Whitespace, comments and newlines before the value, and after it up to the comma or bracket.
    std::string_view before;
    Value value;
    std::string_view after;
};

struct InlineEntry {
    std::string_view before;
    Key key;
    std::string_view key_after;
    std::string_view value_before;
    Value value;
    // Up to the comma or the closing brace.
    std::string_view after;
    // The table that holds the key's last part.
    Table* table = nullptr;
};

// The inside of an array or an inline table.
struct Composite {
    std::vector<ArrayItem> items;
    std::vector<InlineEntry*> entries;
    Table* table = nullptr;
    bool trailing_comma = false;
    // After the trailing comma, or inside empty brackets, up to the closing bracket.
    std::string_view closing;
};

struct Line {
    enum class Type : std::uint8_t { Trivia, KeyValue, Header, ArrayHeader };

    Type type = Type::Trivia;
    // Whitespace before the key or the header; for trivia the whole text, newlines included.
    std::string_view indent;
    // Headers: between the bracket and the key.
    std::string_view key_before;
    Key key;
    std::string_view key_after;
    std::string_view value_before;
    Value value;
    // Whitespace and comment to the end of the line.
    std::string_view trailer;
    // "\n", "\r\n", or empty on a last line without one.
    std::string_view newline;
    // Key/value lines: the table that holds the key's last part; headers: the table they open.
    Table* table = nullptr;

    bool is_header() const { return type == Type::Header || type == Type::ArrayHeader; }
};

struct TableIndex {
    std::unordered_map<std::string_view, std::uint32_t> positions;
};

struct Storage {
    std::string source;
    TextArena arena;
    // In document order; the pools own them, so edits move pointers and nothing else.
    std::vector<Line*> lines;
    std::deque<Line> line_pool;
    std::deque<Composite> composites;
    std::deque<InlineEntry> inline_entries;
    std::deque<Table> tables;
    std::deque<std::vector<const Table*>> arrays;
    bool byte_order_mark = false;
    Table* root = nullptr;

    Table& new_table(Table::Form form, Table* parent, std::string_view name);
};

// Parses storage.source into the storage's lines and tables.
std::optional<ParseError> parse_source(Storage& storage);

// Parses one value in default layout from text the storage owns; aborts on failure, since the
// text comes from render.
Value parse_rendered_value(Storage& storage, std::string_view text);
// Parses a key the editor made (render_key output, possibly dotted).
Key parse_rendered_key(Storage& storage, std::string_view text);

void write_value(std::string& out, const Value& value);

[[noreturn]] void fail_invariant(const char* what);

} // namespace korvo_studio_lib::platform::toml::detail
