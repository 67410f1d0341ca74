#pragma once

// A TOML 1.1 document that keeps its text: every key and value as written, the whitespace and
// comments around them, the order of lines and tables. Serializing an unedited document gives back
// the input byte for byte; edits change only what they touch, so a file the user wrote by hand keeps
// its comments and layout when the program writes settings into it.
//
// Reading goes through the semantic view (Table, Item, Value); editing goes through Document, which
// owns every table and value. Tables and values stay where they are until an edit removes or
// replaces them; an Item or Entry is a slot of its table, so adding keys to a table may move it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvo_studio_lib::platform::toml {

// How deep tables and values may nest; deeper input is refused rather than risking the stack of
// every reader that walks the tree.
inline constexpr std::size_t max_depth = 128;

enum class Kind : std::uint8_t {
    String,
    Integer,
    Float,
    Boolean,
    OffsetDateTime,
    LocalDateTime,
    LocalDate,
    LocalTime,
    Array,
    Table,
};

struct DateTime {
    bool has_date = false;
    bool has_time = false;
    bool has_offset = false;
    // Written as Z rather than as a numeric offset.
    bool offset_z = false;
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanosecond = 0;
    // Minutes east of UTC.
    std::int16_t offset_minutes = 0;

    // The canonical text: date, the letter T, the time with seconds, the offset, as far as the value
    // has them ("1979-05-27T07:32:00Z", "07:32:00.5").
    std::string to_string() const;
};

class Document;
class Table;
class Value;

namespace detail {
struct Storage;
struct Composite;
struct Line;
struct InlineEntry;
struct TableIndex;
class Parser;
class Editor;
void write_value(std::string& out, const Value& value);
} // namespace detail

class Value {
  public:
    Value();
    Value(Value&&) noexcept;
    Value& operator=(Value&&) noexcept;
    ~Value();

    Kind kind() const { return kind_; }
    bool is_table() const { return kind_ == Kind::Table; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_date_time() const {
        return kind_ == Kind::OffsetDateTime || kind_ == Kind::LocalDateTime || kind_ == Kind::LocalDate ||
               kind_ == Kind::LocalTime;
    }

    // A scalar exactly as written (a string with its quotes); empty for arrays and inline tables.
    std::string_view text() const { return text_; }

    // Each accessor is for its kind only; asking a value of another kind is a programming error.
    std::string_view string() const;
    std::int64_t integer() const;
    double floating() const;
    bool boolean() const;
    const DateTime& date_time() const;

    // Arrays.
    std::size_t size() const;
    const Value& operator[](std::size_t index) const;

    // Inline tables.
    const Table& table() const;

  private:
    friend class detail::Parser;
    friend class detail::Editor;
    friend class Document;
    friend void detail::write_value(std::string& out, const Value& value);

    Kind kind_ = Kind::Boolean;
    bool boolean_ = false;
    std::string_view text_;
    std::string_view string_;
    union {
        std::int64_t integer_;
        double floating_;
    };
    DateTime date_time_;
    // Owned by the document, like the text.
    detail::Composite* composite_ = nullptr;
};

class Item {
  public:
    enum class Type : std::uint8_t { Value, Table, ArrayOfTables };

    Type type() const { return type_; }
    bool is_value() const { return type_ == Type::Value; }

    const Value& value() const;
    // A table made by a header, by dotted keys or by a deeper header.
    const Table& table() const;
    // The tables of a [[header]] array, in order.
    std::span<const Table* const> tables() const;

    // Either sort of table: a header or dotted table, or an inline table value. Null otherwise.
    const Table* as_table() const;

  private:
    friend class detail::Parser;
    friend class detail::Editor;
    friend class Document;
    friend class Table;

    Type type_ = Type::Value;
    Value* value_ = nullptr;
    Table* table_ = nullptr;
    std::vector<const Table*>* tables_ = nullptr;
    // Where a value was written: a line of the document or an entry of an inline table.
    detail::Line* line_ = nullptr;
    detail::InlineEntry* inline_entry_ = nullptr;
};

class Table {
  public:
    Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();

    struct Entry {
        std::string_view key;
        Item item;
    };

    // The entries in the order they were first defined.
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    const Item* find(std::string_view key) const;
    // The plain value under `key` (inline tables and arrays included); null for tables or when absent.
    const Value* value(std::string_view key) const;
    // The table under `key`, whichever way it was written; null otherwise.
    const Table* table(std::string_view key) const;

    bool is_inline() const { return form_ == Form::Inline; }

  private:
    friend class detail::Parser;
    friend class detail::Editor;
    friend class Document;
    friend struct detail::Storage;

    enum class Form : std::uint8_t {
        Root,
        // [name]
        Header,
        // [[name]], one element of the array.
        ArrayElement,
        // Made on the way to a deeper header, not defined itself.
        Implicit,
        // Made by dotted keys within a section or an inline table.
        Dotted,
        // { ... }
        Inline,
    };

    Item* find_mutable(std::string_view key);
    Entry& add(std::string_view key);
    void erase(std::string_view key);
    void rebuild_index();

    Form form_ = Form::Root;
    std::uint32_t depth_ = 0;
    Table* parent_ = nullptr;
    // The table whose lines or braces hold the keys of a dotted table; itself for other forms.
    Table* section_ = nullptr;
    // The header line of a Header or ArrayElement table.
    detail::Line* header_ = nullptr;
    // The braces of an Inline table.
    detail::Composite* inline_body_ = nullptr;
    // The key this table sits under in its parent.
    std::string_view name_;
    const detail::Storage* owner_ = nullptr;
    std::vector<Entry> entries_;
    std::unique_ptr<detail::TableIndex> index_;
};

struct ParseError {
    // A short description of the first problem, such as "duplicate key".
    std::string message;
    std::size_t line = 1;
    std::size_t column = 1;
};

// The values the editor writes.
using PlainValue = std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>>;

class Document {
  public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Table& root() const;
    bool has_byte_order_mark() const;

    // Editing. A table handed to these must belong to this document.

    // The same table, for editing.
    Table& editable(const Table& table);

    // The top-level table under `name` (a [name] table, one made by dotted keys or deeper headers,
    // or an inline table), created when missing as an empty "[name]" after all existing content,
    // preceded by a blank line unless the document is empty. Null when `name` holds anything else.
    Table* top_level_table(std::string_view name);

    // A value in default layout whose text this document keeps.
    Value make_value(const PlainValue& value);

    // An existing plain value is replaced and the new one keeps the old one's decoration: the
    // whitespace before it and the whitespace and comment after it; the key keeps its place and its
    // text. A table or array of tables under the key is removed and the key is appended. A missing
    // key is appended after the table's last key as "key = value".
    void set(Table& table, std::string_view key, Value value);

    // Removes the key with its line (inside braces: with its comma). False when absent.
    bool remove(Table& table, std::string_view key);

  private:
    friend std::expected<Document, ParseError> parse(std::string_view text);
    friend std::string serialize(const Document& document);
    friend class detail::Editor;

    std::unique_ptr<detail::Storage> storage_;
};

// A leading UTF-8 byte-order mark is accepted and written back by serialize.
std::expected<Document, ParseError> parse(std::string_view text);
std::string serialize(const Document& document);

// Default TOML form: a basic string with the escapes it needs, a decimal integer, the shortest float
// that reads back the same, true/false, an array on one line ["a", "b"].
std::string render(const PlainValue& value);
// A bare key when the name allows one, otherwise a basic string.
std::string render_key(std::string_view name);

} // namespace korvo_studio_lib::platform::toml
