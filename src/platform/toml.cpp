/*
 * Holds the read access, storage and text output of a TOML document that is written back as it was
 * read. Parsing copies the input into heap storage and fills it with lines, tables and values;
 * serializing walks those lines and joins their stored pieces, descending into arrays and inline
 * tables. Tables answer lookups over the same values. New values take a round trip: they are
 * rendered to text, kept in the document's arena and parsed again, so they have the same shape as
 * values from the input. Asking for the wrong kind, or using another document's table, aborts the
 * program.
 */
#include "platform/toml.h"

#include "platform/toml_internal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvo_studio_lib::platform::toml {

namespace detail {

// Does not return, which is why the accessors go straight on to use the value after their checks.
void fail_invariant(const char* what) {
    std::fprintf(stderr, "toml document: %s\n", what);
    std::abort();
}

// Copies text into blocks that are never resized, so views handed out earlier stay valid as more
// is stored.
std::string_view TextArena::store(std::string_view text) {
    if (text.empty())
        return {};
    if (text.size() > left_) {
        // A text that does not fit starts a new block and the rest of the old one stays unused.
        // Blocks have at least 4096 bytes; a text of 5000 gets a block of exactly 5000, leaving
        // nothing over.
        std::size_t size = std::max<std::size_t>(text.size(), 4096);
        blocks_.push_back(std::make_unique<char[]>(size));
        free_ = blocks_.back().get();
        left_ = size;
    }
    std::memcpy(free_, text.data(), text.size());
    std::string_view stored(free_, text.size());
    free_ += text.size();
    left_ -= text.size();
    return stored;
}

// The name is kept as a view, so its characters must live as long as the table.
Table& Storage::new_table(Table::Form form, Table* parent, std::string_view name) {
    Table& table = tables.emplace_back();
    table.form_ = form;
    table.parent_ = parent;
    table.name_ = name;
    // Each table starts as its own section; a dotted table needs this pointed at the table that
    // holds its keys.
    table.section_ = &table;
    table.owner_ = this;
    return table;
}

// Appends a value with the whitespace and comments stored around its parts. Containers are rebuilt
// piece by piece so that edits inside them show, while scalars are copied as written.
void write_value(std::string& out, const Value& value) {
    if (value.kind() == Kind::Array) {
        const Composite& body = *value.composite_;
        out += '[';
        for (std::size_t i = 0; i < body.items.size(); ++i) {
            if (i > 0)
                out += ',';
            const ArrayItem& item = body.items[i];
            out += item.before;
            write_value(out, item.value);
            out += item.after;
        }
        // The comma after the last element is a flag of its own, because the loop writes commas
        // only between elements. It precedes the closing text, which runs up to the bracket.
        if (body.trailing_comma)
            out += ',';
        out += body.closing;
        out += ']';
    } else if (value.kind() == Kind::Table) {
        const Composite& body = *value.composite_;
        out += '{';
        for (std::size_t i = 0; i < body.entries.size(); ++i) {
            if (i > 0)
                out += ',';
            const InlineEntry& entry = *body.entries[i];
            out += entry.before;
            out += entry.key.text;
            out += entry.key_after;
            out += '=';
            out += entry.value_before;
            write_value(out, entry.value);
            out += entry.after;
        }
        if (body.trailing_comma)
            out += ',';
        out += body.closing;
        out += '}';
    } else {
        out += value.text();
    }
}

} // namespace detail

namespace {

// Writes only the last two decimal digits, so 7 gives 07 and 1979 gives 79.
void append_two_digits(std::string& out, unsigned value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

// Length of the well-formed UTF-8 sequence at `text`, or 0.
std::size_t utf8_sequence(std::string_view text) {
    // Reads the first byte unchecked, so the text must not be empty.
    auto c = static_cast<unsigned char>(text[0]);
    // The lead byte gives the length. C0 and C1 are left out because they could only start
    // overlong forms; bytes above F4 come out as 3 here and are refused by the next test.
    std::size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (length == 0 || c > 0xf4 || text.size() < length)
        return 0;
    // The mask keeps the payload bits of the lead byte. For C3 A9 the length is 2 and the mask 1F,
    // leaving 3; the next byte adds 29, giving E9.
    std::uint32_t code_point = c & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code_point = (code_point << 6) | (next & 0x3f);
    }
    // Refuses values that a shorter sequence could hold, surrogates and anything past 10FFFF. ED
    // A0 80, for instance, decodes to D800 and is rejected.
    if ((length == 3 && (code_point < 0x800 || (code_point >= 0xd800 && code_point <= 0xdfff))) ||
        (length == 4 && (code_point < 0x10000 || code_point > 0x10ffff)))
        return 0;
    return length;
}

// Produces a quoted string that is valid TOML for any input bytes, since the format allows neither
// malformed UTF-8 nor raw control characters such as newlines here.
void append_basic_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t length = utf8_sequence(text.substr(i));
            if (length == 0) {
                // Only one byte is skipped, so decoding resumes at the next one and two stray
                // bytes become two replacement characters.
                out += "\xef\xbf\xbd";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

void append_float(std::string& out, double value) {
    // The sign of a NaN is dropped, while that of an infinity is kept.
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Plain decimals where they stay short, the shortest exponent form otherwise.
    char buffer[64];
    double magnitude = std::fabs(value);
    // 0.00001 and 123456.5 are written as plain decimals, 1e16 and above with an exponent. The
    // bounds also keep the fixed form well within the buffer.
    bool fixed = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
    auto [end, error] =
        fixed ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
              : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc{})
        detail::fail_invariant("a float does not fit its buffer");
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    // Without a point or exponent the text would read back as an integer, so 3 becomes 3.0.
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

bool is_bare_key(std::string_view name) {
    // TOML has no empty bare key; an empty name must be quoted.
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    return true;
}

} // namespace

std::string DateTime::to_string() const {
    std::string out;
    if (has_date) {
        out += static_cast<char>('0' + year / 1000 % 10);
        out += static_cast<char>('0' + year / 100 % 10);
        // The two leading digits are already written, so this adds the last two: 1979 is 1, 9,
        // then 79.
        append_two_digits(out, year);
        out += '-';
        append_two_digits(out, month);
        out += '-';
        append_two_digits(out, day);
    }
    if (has_date && has_time)
        out += 'T';
    if (has_time) {
        append_two_digits(out, hour);
        out += ':';
        append_two_digits(out, minute);
        out += ':';
        append_two_digits(out, second);
        if (nanosecond != 0) {
            char digits[9];
            std::uint32_t rest = nanosecond;
            // Fills nine places from the right, which keeps leading zeros: 500000000 ends as .5
            // and 5000000 as .005. The value is not zero here, so trimming always leaves a digit.
            for (int i = 8; i >= 0; --i) {
                digits[i] = static_cast<char>('0' + rest % 10);
                rest /= 10;
            }
            std::string_view fraction(digits, 9);
            while (fraction.ends_with('0'))
                fraction.remove_suffix(1);
            out += '.';
            out += fraction;
        }
    }
    if (has_offset) {
        if (offset_z) {
            out += 'Z';
        } else {
            int minutes = offset_minutes;
            // The sign is taken before the absolute value, so that -330 gives -05:30 and an offset
            // of -30 keeps its minus although its hours are 0.
            out += minutes < 0 ? '-' : '+';
            minutes = std::abs(minutes);
            append_two_digits(out, static_cast<unsigned>(minutes / 60));
            out += ':';
            append_two_digits(out, static_cast<unsigned>(minutes % 60));
        }
    }
    return out;
}

// --- Value ------------------------------------------------------------------------------------------

Value::Value() : integer_(0) {}
// A move copies the composite pointer without clearing the source. That is harmless to ownership,
// because the document owns the composite and the destructor frees nothing.
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

std::string_view Value::string() const {
    if (kind_ != Kind::String)
        detail::fail_invariant("string() of a value that is not a string");
    return string_;
}

std::int64_t Value::integer() const {
    if (kind_ != Kind::Integer)
        detail::fail_invariant("integer() of a value that is not an integer");
    return integer_;
}

double Value::floating() const {
    if (kind_ != Kind::Float)
        detail::fail_invariant("floating() of a value that is not a float");
    return floating_;
}

bool Value::boolean() const {
    if (kind_ != Kind::Boolean)
        detail::fail_invariant("boolean() of a value that is not a boolean");
    return boolean_;
}

const DateTime& Value::date_time() const {
    if (!is_date_time())
        detail::fail_invariant("date_time() of a value that is not a date-time");
    return date_time_;
}

std::size_t Value::size() const {
    if (kind_ != Kind::Array)
        detail::fail_invariant("size() of a value that is not an array");
    return composite_->items.size();
}

const Value& Value::operator[](std::size_t index) const {
    // The kind is tested first because only an array is sure to have items to count.
    if (kind_ != Kind::Array || index >= composite_->items.size())
        detail::fail_invariant("array index out of range");
    return composite_->items[index].value;
}

const Table& Value::table() const {
    if (kind_ != Kind::Table)
        detail::fail_invariant("table() of a value that is not an inline table");
    return *composite_->table;
}

// --- Item and Table ---------------------------------------------------------------------------------

const Value& Item::value() const {
    if (type_ != Type::Value)
        detail::fail_invariant("value() of an item that is a table");
    return *value_;
}

const Table& Item::table() const {
    if (type_ != Type::Table)
        detail::fail_invariant("table() of an item that is not a table");
    return *table_;
}

std::span<const Table* const> Item::tables() const {
    if (type_ != Type::ArrayOfTables)
        detail::fail_invariant("tables() of an item that is not an array of tables");
    return *tables_;
}

// Lets callers treat [a] and a = { } alike. An array of tables gives null, as there is no single
// table to return.
const Table* Item::as_table() const {
    if (type_ == Type::Table)
        return table_;
    if (type_ == Type::Value && value_->is_table())
        return &value_->table();
    return nullptr;
}

// Defined here because the header only declares TableIndex, and destroying the owning pointer
// needs the full type.
Table::Table() = default;
Table::~Table() = default;

namespace {
// Below this many entries a linear scan beats hashing.
constexpr std::size_t indexed_size = 16;
} // namespace

// The result points into the entry vector, so adding or erasing a key can invalidate it.
Item* Table::find_mutable(std::string_view key) {
    if (index_) {
        auto found = index_->positions.find(key);
        return found == index_->positions.end() ? nullptr : &entries_[found->second].item;
    }
    for (Entry& entry : entries_)
        if (entry.key == key)
            return &entry.item;
    return nullptr;
}

const Item* Table::find(std::string_view key) const {
    // The lookup changes nothing; the cast only lets both versions share one search.
    return const_cast<Table*>(this)->find_mutable(key);
}

const Value* Table::value(std::string_view key) const {
    const Item* item = find(key);
    return item != nullptr && item->is_value() ? item->value_ : nullptr;
}

const Table* Table::table(std::string_view key) const {
    const Item* item = find(key);
    return item != nullptr ? item->as_table() : nullptr;
}

// Does not look for an existing key, so callers must check first. The key is a view whose text
// must outlive the entry.
Table::Entry& Table::add(std::string_view key) {
    entries_.push_back(Entry{key, Item{}});
    // An existing index gets just the new position. Otherwise the 17th entry builds one over the
    // whole table.
    if (index_)
        index_->positions.emplace(key, static_cast<std::uint32_t>(entries_.size() - 1));
    else if (entries_.size() > indexed_size)
        rebuild_index();
    return entries_.back();
}

void Table::erase(std::string_view key) {
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->key == key) {
            entries_.erase(entry);
            // Erasing shifts every later entry down by one, so the stored positions would point at
            // the wrong keys. Once built, the index stays even if the table shrinks below the
            // threshold.
            if (index_)
                rebuild_index();
            return;
        }
    }
}

void Table::rebuild_index() {
    if (!index_)
        index_ = std::make_unique<detail::TableIndex>();
    index_->positions.clear();
    index_->positions.reserve(entries_.size() * 2);
    // Emplacing keeps the first position of a repeated key, the same entry a linear scan would
    // find.
    for (std::size_t i = 0; i < entries_.size(); ++i)
        index_->positions.emplace(entries_[i].key, static_cast<std::uint32_t>(i));
}

// --- Document ---------------------------------------------------------------------------------------

Document::Document() : storage_(std::make_unique<detail::Storage>()) {
    // The root exists from the start, so an empty document can be read and edited like a parsed
    // one.
    storage_->root = &storage_->new_table(Table::Form::Root, nullptr, {});
}

// Moving passes on the storage pointer only, so tables and values keep their addresses and
// references to them remain valid in the new owner.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

const Table& Document::root() const {
    return *storage_->root;
}

bool Document::has_byte_order_mark() const {
    return storage_->byte_order_mark;
}

Table& Document::editable(const Table& table) {
    // The owner check is what permits the cast: every table made by new_table is a non-const
    // object in the storage it names.
    if (table.owner_ != storage_.get())
        detail::fail_invariant("a table of another document");
    return const_cast<Table&>(table);
}

Value Document::make_value(const PlainValue& value) {
    std::string text = render(value);
    // The text goes into the arena before parsing because the value keeps views of it, and the
    // local string is gone on return.
    return detail::parse_rendered_value(*storage_, storage_->arena.store(text));
}

std::expected<Document, ParseError> parse(std::string_view text) {
    Document document;
    // The copy is made before parsing, so the document does not depend on the caller's buffer
    // afterwards.
    document.storage_->source.assign(text);
    if (auto error = detail::parse_source(*document.storage_))
        return std::unexpected(std::move(*error));
    return document;
}

std::string serialize(const Document& document) {
    const detail::Storage& storage = *document.storage_;
    std::string out;
    // The extra room covers small edits without another allocation; larger growth still works.
    out.reserve(storage.source.size() + 256);
    if (storage.byte_order_mark)
        out += "\xef\xbb\xbf";
    for (const detail::Line* line : storage.lines) {
        out += line->indent;
        switch (line->type) {
        case detail::Line::Type::Trivia:
            // This continues the loop over lines, not just the switch, so trailer and newline are
            // skipped: a trivia line is written from its indent alone.
            continue;
        case detail::Line::Type::KeyValue:
            out += line->key.text;
            out += line->key_after;
            out += '=';
            out += line->value_before;
            detail::write_value(out, line->value);
            break;
        case detail::Line::Type::Header:
        case detail::Line::Type::ArrayHeader: {
            bool array = line->type == detail::Line::Type::ArrayHeader;
            out += array ? "[[" : "[";
            // The whitespace inside the brackets is stored on both sides of the key, so [ a ] does
            // not come back as [a].
            out += line->key_before;
            out += line->key.text;
            out += line->key_after;
            out += array ? "]]" : "]";
            break;
        }
        }
        out += line->trailer;
        out += line->newline;
    }
    return out;
}

std::string render(const PlainValue& value) {
    std::string out;
    if (const auto* text = std::get_if<std::string>(&value)) {
        append_basic_string(out, *text);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        out = std::to_string(*integer);
    } else if (const auto* floating = std::get_if<double>(&value)) {
        append_float(out, *floating);
    } else if (const auto* boolean = std::get_if<bool>(&value)) {
        out = *boolean ? "true" : "false";
    } else {
        // The last alternative of the variant; a new one needs its own branch above, or std::get
        // throws here.
        const auto& list = std::get<std::vector<std::string>>(value);
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0)
                out += ", ";
            append_basic_string(out, list[i]);
        }
        out += ']';
    }
    return out;
}

// Names with dots or spaces are quoted, so a.b becomes "a.b" and stays one key instead of a dotted
// path.
std::string render_key(std::string_view name) {
    if (is_bare_key(name))
        return std::string(name);
    std::string out;
    append_basic_string(out, name);
    return out;
}

} // namespace korvo_studio_lib::platform::toml
