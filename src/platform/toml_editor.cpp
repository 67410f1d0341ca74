/*
 * Edits a parsed TOML document in place, keeping two views in step: the lines and inline entries
 * that hold its text, and the tables and items that give it meaning. The Document methods at the
 * end build a short-lived Editor over the shared Storage. Setting a key replaces an existing value
 * where it stands; otherwise it removes what has that name and appends, which may first give the
 * table a header. New keys are rendered, stored in the arena and parsed back, so their views point
 * to text the storage owns. Removal takes out the text first and the item last, because the item
 * is what leads to the text.
 */
#include "platform/toml_internal.h"

#include <algorithm>

namespace korvo_studio_lib::platform::toml {

namespace detail {

namespace {

// Splits trivia at its first and last line break: what ends the line before, and what starts the
// line after.
std::string_view through_first_newline(std::string_view text) {
    std::size_t at = text.find('\n');
    // The two halves add up to the input in every case: without a line break this one is empty and
    // after_first_newline gives the whole text. The callers join halves of different trivia and
    // rely on that.
    return at == std::string_view::npos ? std::string_view{} : text.substr(0, at + 1);
}

std::string_view after_first_newline(std::string_view text) {
    std::size_t at = text.find('\n');
    return at == std::string_view::npos ? text : text.substr(at + 1);
}

std::string_view through_last_newline(std::string_view text) {
    std::size_t at = text.rfind('\n');
    return at == std::string_view::npos ? std::string_view{} : text.substr(0, at + 1);
}

std::string_view after_last_newline(std::string_view text) {
    std::size_t at = text.rfind('\n');
    // For trivia before an entry this is its indentation: "\n  " gives "  ". Without a line break
    // the whole text comes back.
    return at == std::string_view::npos ? text : text.substr(at + 1);
}

bool has_newline(std::string_view text) {
    return text.find('\n') != std::string_view::npos;
}

} // namespace

// Keeps no state of its own besides the storage reference. Positions in storage_.lines go stale
// with each insertion or removal, while Line pointers stay good because the pool owns the lines,
// so an index is looked up right before it is used.
class Editor {
  public:
    explicit Editor(Storage& storage) : storage_(storage) {}

    Table* top_level_table(std::string_view name);
    void set(Table& table, std::string_view key, Value value);
    bool remove(Table& table, std::string_view key);

  private:
    Storage& storage_;

    static bool within(const Table* table, const Table* ancestor) {
        // A table counts as within itself, and a null table, as trivia lines have, is within
        // nothing. An inline table is parsed without a parent, so the walk ends there and does not
        // reach the table around it.
        for (; table != nullptr; table = table->parent_)
            if (table == ancestor)
                return true;
        return false;
    }

    // Lines, keys and entries hold views, so text built in a temporary string has to go through
    // here before one of them refers to it.
    std::string_view store(std::string_view text) { return storage_.arena.store(text); }
    std::string_view join(std::string_view a, std::string_view b) {
        std::string text;
        text.reserve(a.size() + b.size());
        text += a;
        text += b;
        return store(text);
    }

    std::size_t index_of(const Line* line) const {
        for (std::size_t i = 0; i < storage_.lines.size(); ++i)
            if (storage_.lines[i] == line)
                return i;
        // Items and headers keep pointers to their lines, so a miss means the text and the tables
        // no longer agree; going on would edit the wrong place.
        fail_invariant("a line that is not in the document");
    }

    // Lines from `from` up to the next header.
    std::size_t section_end(std::size_t from) const {
        // To measure a section, pass the index after its header: starting on the header itself
        // would return at once. With no later header the result is the number of lines.
        std::size_t i = from;
        while (i < storage_.lines.size() && !storage_.lines[i]->is_header())
            ++i;
        return i;
    }

    void ensure_newline_before(std::size_t index);
    void insert_line(std::size_t index, Line* line);
    Line& new_line() { return storage_.line_pool.emplace_back(); }
    std::string key_text(const Table& table, std::string_view key);
    void append(Table& table, std::string_view key, Value value);
    void append_line(Table& table, std::string_view key, Value value);
    void append_inline(Table& table, std::string_view key, Value value);
    void make_explicit(Table& table);
    void remove_tree(const Table& table);
    void erase_inline_entry(Composite& body, std::size_t index);
};

// Lines only lack their line break at the end of the text; a line placed after one needs it.
void Editor::ensure_newline_before(std::size_t index) {
    if (index == 0)
        return;
    Line& previous = *storage_.lines[index - 1];
    if (previous.type == Line::Type::Trivia) {
        // A trivia line keeps its line breaks inside indent, and its newline field is not used, so
        // the missing break is added to the text itself.
        if (!previous.indent.ends_with('\n'))
            previous.indent = join(previous.indent, "\n");
    } else if (previous.newline.empty()) {
        previous.newline = "\n";
    }
}

void Editor::insert_line(std::size_t index, Line* line) {
    ensure_newline_before(index);
    storage_.lines.insert(storage_.lines.begin() + static_cast<std::ptrdiff_t>(index), line);
}

// The key as it must be written in the section that holds the table's keys: dotted tables repeat
// their path, taken from a line already written there when there is one.
std::string Editor::key_text(const Table& table, std::string_view key) {
    std::string rendered = render_key(key);
    if (table.form_ != Table::Form::Dotted)
        return rendered;
    const Table* section = table.section_;
    // The number of names between the section and the table. For a root line `a.b.c = 1` the
    // holder of c is b at depth 2 and the root is at depth 0, so 2 parts have to be repeated.
    std::size_t parts = table.depth_ - section->depth_;
    std::string_view prefix;
    auto consider = [&](const Key& written, const Table* holder) {
        if (within(holder, &table) && written.size() > parts)
            prefix = written.prefix(parts);
    };
    if (section->form_ == Table::Form::Inline) {
        for (const auto& entry : section->inline_body_->entries)
            consider(entry->key, entry->table);
    } else {
        for (const Line* line : storage_.lines)
            if (line->type == Line::Type::KeyValue)
                consider(line->key, line->table);
    }
    std::string text;
    if (!prefix.empty()) {
        text = prefix;
    } else {
        // A dotted table can lose its last key and still exist, and then no written line shows its
        // path. The path is built from the names instead, walking upwards, which collects the
        // innermost first and explains the reversed loop below.
        std::vector<std::string_view> names;
        for (const Table* t = &table; t != section; t = t->parent_)
            names.push_back(t->name_);
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            if (!text.empty())
                text += '.';
            text += render_key(*name);
        }
    }
    text += '.';
    text += rendered;
    return text;
}

void Editor::append(Table& table, std::string_view key, Value value) {
    // An implicit table has no place in the text where its keys could stand, so it needs a header
    // before anything else. Afterwards its form is Header and it takes the line path below.
    if (table.form_ == Table::Form::Implicit)
        make_explicit(table);
    if (table.form_ == Table::Form::Inline ||
        (table.form_ == Table::Form::Dotted && table.section_->form_ == Table::Form::Inline))
        append_inline(table, key, std::move(value));
    else
        append_line(table, key, std::move(value));
}

void Editor::append_line(Table& table, std::string_view key, Value value) {
    Table& section = *table.section_;
    // The root section has no header line and starts at the top of the document.
    std::size_t first = section.form_ == Table::Form::Root ? 0 : index_of(section.header_) + 1;
    std::size_t end = section_end(first);
    // After the table's own last line, else after the section's last key, else under the header.
    std::size_t position = first;
    bool own = false;
    for (std::size_t i = first; i < end; ++i) {
        const Line& line = *storage_.lines[i];
        if (line.type != Line::Type::KeyValue)
            continue;
        bool mine = within(line.table, &table);
        // Until a line of this table is seen, the position follows each key; after that only its
        // own lines move it. Adding to `a` in a section with a.x, b.y and c.z stops after a.x, so
        // the new key joins its group.
        if (mine || !own)
            position = i + 1;
        own = own || mine;
    }
    if (section.form_ == Table::Form::Root && position == 0)
        position = end; // no keys yet: right before the first header

    Line* line = &new_line();
    line->type = Line::Type::KeyValue;
    // Reading the rendered key back splits it into parts the same way as a key from the source,
    // with the views pointing into the arena.
    line->key = parse_rendered_key(storage_, store(key_text(table, key)));
    line->key_after = " ";
    line->value_before = " ";
    line->value = std::move(value);
    line->newline = "\n";
    line->table = &table;
    Line* added = line;
    insert_line(position, line);

    // The item is named by the stored key rather than by the argument, whose text may not outlive
    // the call. The value pointer stays valid because lines live in a deque that is only appended
    // to.
    Item& item = table.add(added->key[added->key.size() - 1].name).item;
    item.type_ = Item::Type::Value;
    item.value_ = &added->value;
    item.line_ = added;
}

void Editor::append_inline(Table& table, std::string_view key, Value value) {
    Composite& body = *table.section_->inline_body_;
    InlineEntry* entry = &storage_.inline_entries.emplace_back();
    entry->key = parse_rendered_key(storage_, store(key_text(table, key)));
    entry->key_after = " ";
    entry->value_before = " ";
    entry->value = std::move(value);
    entry->table = &table;
    // An empty `{}` becomes `{ a = 1 }`: one space before the key and one after the value. If the
    // braces already held some text, that closing text stays and no space is added after the
    // value.
    if (body.entries.empty()) {
        entry->before = " ";
        if (body.closing.empty())
            entry->after = " ";
    } else {
        // Follow the layout of the entries already there: one per line, or all on one line. What
        // follows the last entry up to the end of its line (its comment) stays on that line.
        InlineEntry& last = *body.entries.back();
        bool per_line = has_newline(last.before);
        std::string_view indent = after_last_newline(last.before);
        if (body.trailing_comma) {
            // For `{`, `  a = 1, # one`, `}` on three lines, closing holds the comment and its
            // line break. They move in front of the new entry, so the comment stays beside a, and
            // closing keeps just the break before the brace.
            if (per_line && has_newline(body.closing)) {
                entry->before = join(through_first_newline(body.closing), indent);
                body.closing = join("\n", after_first_newline(body.closing));
            } else {
                entry->before = per_line ? join("\n", indent) : " ";
            }
        } else if (has_newline(last.after)) {
            entry->before = join(through_first_newline(last.after), indent);
            entry->after = join("\n", after_first_newline(last.after));
            last.after = {};
        } else {
            // On one line the space before the brace moves to the new last entry: `{ a = 1 }`
            // becomes `{ a = 1, b = 2 }`.
            entry->before = per_line ? join("\n", indent) : " ";
            entry->after = last.after;
            last.after = {};
        }
    }
    Item& item = table.add(entry->key[entry->key.size() - 1].name).item;
    item.type_ = Item::Type::Value;
    item.value_ = &entry->value;
    item.inline_entry_ = entry;
    body.entries.push_back(entry);
}

// A table that only deeper headers made gets a header of its own, placed before the first of them
// so that it names the same array element they do. When those headers have been removed, it goes
// after the section of the nearest table that has a header, or at the end.
void Editor::make_explicit(Table& table) {
    std::size_t position = storage_.lines.size();
    std::string path;
    for (std::size_t i = 0; i < storage_.lines.size(); ++i) {
        const Line& line = *storage_.lines[i];
        if (line.is_header() && within(line.table, &table)) {
            position = i;
            // Header keys are written from the root, so the table's depth is the number of parts
            // to take. For a table at depth 2 and a header `[a.b.c]` this gives `a.b` in the
            // spelling already used.
            path = line.key.prefix(table.depth_);
            break;
        }
    }
    // Happens, for example, when set replaces the subtable b of an implicit a: removing `[a.b]`
    // takes away the one header that showed where a belongs.
    if (path.empty()) {
        std::vector<std::string_view> names;
        const Table* anchor = &table;
        // The first loop stops at the nearest table with a header, which fixes the position; the
        // second adds the names from there to the root, since the header needs the full path.
        for (; anchor->header_ == nullptr && anchor->form_ != Table::Form::Root; anchor = anchor->parent_)
            names.push_back(anchor->name_);
        for (const Table* t = anchor; t->form_ != Table::Form::Root; t = t->parent_)
            names.push_back(t->name_);
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            if (!path.empty())
                path += '.';
            path += render_key(*name);
        }
        if (anchor->form_ != Table::Form::Root)
            position = section_end(index_of(anchor->header_) + 1);
    }
    Line* line = &new_line();
    line->type = Line::Type::Header;
    line->key = parse_rendered_key(storage_, store(path));
    line->newline = "\n";
    line->table = &table;
    table.form_ = Table::Form::Header;
    table.header_ = line;
    // append_line finds the place for keys through section_ and header_, so both are set, and the
    // line inserted, before append goes on.
    table.section_ = &table;
    insert_line(position, line);
}

void Editor::remove_tree(const Table& table) {
    if (table.section_->form_ == Table::Form::Inline && table.form_ != Table::Form::Inline) {
        Composite& body = *table.section_->inline_body_;
        // Going backwards keeps the indexes still to be visited valid while entries are erased.
        // Entries of deeper dotted tables match too, as their parents lead up to this table.
        for (std::size_t i = body.entries.size(); i-- > 0;)
            if (within(body.entries[i]->table, &table))
                erase_inline_entry(body, i);
        return;
    }
    // A header line's table is the one it opens, so headers and keys of the whole subtree go in
    // one pass. Comment and blank lines belong to no table and stay.
    std::erase_if(storage_.lines, [&](const Line* line) {
        return line->type != Line::Type::Trivia && within(line->table, &table);
    });
}

// Removes one entry and one comma, keeping the layout of what stays: on one line the spacing after
// the opening brace, across lines the line of the entry as a whole.
void Editor::erase_inline_entry(Composite& body, std::size_t index) {
    auto& entries = body.entries;
    InlineEntry& entry = *entries[index];
    if (index + 1 < entries.size()) {
        InlineEntry& next = *entries[index + 1];
        // Text after a comma up to the line break belongs to the entry before it. Removing a from
        // `a = 1, # one` followed by a line with b drops `# one` with it, while what stood before
        // a, up to its last line break, is kept.
        if (has_newline(entry.before) && has_newline(next.before))
            next.before = join(through_last_newline(entry.before), after_first_newline(next.before));
        else
            next.before = entry.before;
    } else if (index > 0) {
        InlineEntry& previous = *entries[index - 1];
        // With `a = 1, # one` and `b = 2, # two` on their own lines, removing b makes closing ` #
        // one` and its line break: the comment of a stays and that of b goes. On a single line
        // closing is left as it is.
        if (body.trailing_comma) {
            if (has_newline(entry.before))
                body.closing = join(through_last_newline(entry.before), after_first_newline(body.closing));
        } else {
            // The previous entry is now the one before the brace, so it takes the removed entry's
            // text after the value: `{ a = 1, b = 2 }` becomes `{ a = 1 }`.
            previous.after = entry.after;
        }
    } else {
        // No comma can stay without an entry. `{ a = 1 }` becomes `{}`, while a body spread over
        // lines keeps what followed the brace on its own line, break included.
        body.trailing_comma = false;
        body.closing = has_newline(entry.before) ? through_first_newline(entry.before) : std::string_view{};
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
}

Table* Editor::top_level_table(std::string_view name) {
    Table& root = *storage_.root;
    // If the name is taken, nothing is inserted and the result is whatever the item gives as a
    // table.
    if (Item* item = root.find_mutable(name))
        return const_cast<Table*>(item->as_table());

    bool blank_line = !root.empty();
    if (blank_line && !storage_.lines.empty()) {
        const Line& last = *storage_.lines.back();
        std::string_view text = last.indent;
        if (last.type == Line::Type::Trivia && text.ends_with('\n')) {
            // One trivia line can span several text lines, so the last one is cut out for the
            // test. "# note\n\n" leaves an empty last line and needs no extra blank, while "#
            // note\n" leaves "# note" and gets one.
            text.remove_suffix(1);
            if (text.ends_with('\r'))
                text.remove_suffix(1);
            // Already ends with a blank line?
            blank_line = after_last_newline(text).find_first_not_of(" \t") != std::string_view::npos;
        }
    }
    if (blank_line) {
        Line* trivia = &new_line();
        trivia->indent = "\n";
        insert_line(storage_.lines.size(), trivia);
    }
    Table& table = storage_.new_table(Table::Form::Header, &root, {});
    table.depth_ = 1;
    Line* line = &new_line();
    line->type = Line::Type::Header;
    line->key = parse_rendered_key(storage_, store(render_key(name)));
    line->newline = "\n";
    line->table = &table;
    // The name is taken from the stored line, not from the argument, because the table and the
    // root's item keep a view of it.
    table.name_ = line->key.first.name;
    table.header_ = line;
    insert_line(storage_.lines.size(), line);
    Item& item = root.add(table.name_).item;
    item.type_ = Item::Type::Table;
    item.table_ = &table;
    return &table;
}

void Editor::set(Table& table, std::string_view key, Value value) {
    Item* item = table.find_mutable(key);
    if (item != nullptr && item->type_ == Item::Type::Value) {
        // The decoration lives in the line or entry, so replacing the value keeps it.
        *item->value_ = std::move(value);
        return;
    }
    // A table or an array of tables spreads over many lines and cannot be swapped in place like a
    // value, so its text goes first and the key is then added as new.
    if (item != nullptr)
        remove(table, key);
    append(table, key, std::move(value));
}

bool Editor::remove(Table& table, std::string_view key) {
    Item* item = table.find_mutable(key);
    if (item == nullptr)
        return false;
    switch (item->type_) {
    case Item::Type::Value:
        // A value has either a line or an inline entry. With no line it stands in the body of the
        // inline table that is its table's section.
        if (item->line_ != nullptr) {
            storage_.lines.erase(storage_.lines.begin() + static_cast<std::ptrdiff_t>(index_of(item->line_)));
        } else {
            Composite& body = *table.section_->inline_body_;
            auto found = std::find_if(body.entries.begin(), body.entries.end(),
                                      [&](const InlineEntry* entry) { return entry == item->inline_entry_; });
            erase_inline_entry(body, static_cast<std::size_t>(found - body.entries.begin()));
        }
        break;
    case Item::Type::Table:
        remove_tree(*item->table_);
        break;
    case Item::Type::ArrayOfTables:
        for (const Table* element : *item->tables_)
            remove_tree(*element);
        break;
    }
    // Comes last, since item points into the table and is read until then.
    table.erase(key);
    return true;
}

} // namespace detail

Table* Document::top_level_table(std::string_view name) {
    return detail::Editor(*storage_).top_level_table(name);
}

void Document::set(Table& table, std::string_view key, Value value) {
    // An editor per call is enough, as all that lasts between edits is in the storage.
    detail::Editor(*storage_).set(editable(table), key, std::move(value));
}

bool Document::remove(Table& table, std::string_view key) {
    return detail::Editor(*storage_).remove(editable(table), key);
}

} // namespace korvo_studio_lib::platform::toml
