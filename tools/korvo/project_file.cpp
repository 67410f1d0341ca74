/*
 * Turns the project file's text into settings and finds where in that text a key is written.
 * Reading goes through a TOML parser into a tree, from which each known table is copied over the
 * defaults. The tree is not used for positions, so problems are placed by a second, line-by-line
 * scan of the same text with regular expressions. A value of the wrong type adds a problem and
 * reading goes on; only a syntax error ends it early.
 */
#include "project_file.h"

#include "platform/toml.h"

#include <regex>

namespace korvo_standin {

namespace toml = korvo_studio_lib::platform::toml;

namespace {

std::string kind_name(const toml::Value& value) {
    switch (value.kind()) {
    case toml::Kind::String:
        return "a string";
    case toml::Kind::Integer:
        return "an integer";
    case toml::Kind::Float:
        return "a float";
    case toml::Kind::Boolean:
        return "a boolean";
    case toml::Kind::Array:
        return "an array";
    case toml::Kind::Table:
        return "a table";
    default:
        return "a date-time";
    }
}

std::string item_kind(const toml::Item& item) {
    if (item.is_value())
        return kind_name(item.value());
    return item.type() == toml::Item::Type::ArrayOfTables ? "an array of tables" : "a table";
}

// Holds a view of the text, which must outlive it, and serves for a single run, since run moves
// the result out.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    ProjectRead run() {
        auto document = toml::parse(text_);
        if (!document) {
            // The line is used as it comes, while the column drops by one because spans count
            // columns from 0. Column 5 becomes a span from 4 to 5, one unit wide.
            const int line = static_cast<int>(document.error().line);
            const int column = static_cast<int>(document.error().column) - 1;
            result_.problems.push_back(
                {Severity::Error, {line, column, line, column + 1}, document.error().message});
            return std::move(result_);
        }
        // Set before the tables are read, so it speaks only for the syntax: a file with wrongly
        // typed keys still counts as parsed and keeps its good values.
        result_.parsed = true;
        const toml::Table& root = document->root();
        if (const toml::Item* item = root.find("project"))
            project(*item);
        if (const toml::Item* item = root.find("rcc"))
            rcc(*item);
        if (const toml::Item* item = root.find("build"))
            build(*item);
        return std::move(result_);
    }

  private:
    std::string_view text_;
    ProjectRead result_;

    void problem(std::string_view table, std::string_view key, std::string message) {
        result_.problems.push_back({Severity::Error, place_of(text_, table, key), std::move(message)});
    }

    // Returns null once the problem is reported, so callers just stop. The empty table name makes
    // place_of look for a top-level key: for "rcc = 3" the problem lands on the 3.
    const toml::Table* table_of(const toml::Item& item, std::string_view name) {
        const toml::Table* table = item.as_table();
        if (!table)
            problem("", name, "'" + std::string(name) + "' must be a table, not " + item_kind(item));
        return table;
    }

    // A missing key and a wrongly typed one both leave out untouched, so the default set in the
    // struct stands; only the second is reported.
    void string_key(const toml::Table& table, std::string_view table_name, std::string_view key,
                    std::string& out) {
        const toml::Item* item = table.find(key);
        if (!item)
            return;
        if (!item->is_value() || item->value().kind() != toml::Kind::String) {
            problem(table_name, key,
                    std::string(table_name) + "." + std::string(key) + " must be a string, not " +
                        item_kind(*item));
            return;
        }
        out = std::string(item->value().string());
    }

    void project(const toml::Item& item) {
        const toml::Table* table = table_of(item, "project");
        if (!table)
            return;
        string_key(*table, "project", "chip", result_.project.chip);
        string_key(*table, "project", "entry", result_.project.entry);
        string_key(*table, "project", "buildPath", result_.project.build_path);
    }

    void rcc(const toml::Item& item) {
        const toml::Table* table = table_of(item, "rcc");
        if (!table)
            return;
        // Entries are stored under whatever name they have, with no problem raised here. Integers
        // and floats both become a double, and any other type leaves the kind at Other with its
        // description, so that the clock check can see the entry.
        for (const auto& entry : *table) {
            RccValue value;
            if (entry.item.is_value() && entry.item.value().kind() == toml::Kind::Boolean) {
                value.kind = RccValue::Kind::Boolean;
                value.boolean = entry.item.value().boolean();
            } else if (entry.item.is_value() && entry.item.value().kind() == toml::Kind::Integer) {
                value.kind = RccValue::Kind::Number;
                value.number = static_cast<double>(entry.item.value().integer());
            } else if (entry.item.is_value() && entry.item.value().kind() == toml::Kind::Float) {
                value.kind = RccValue::Kind::Number;
                value.number = entry.item.value().floating();
            } else {
                value.type_name = item_kind(entry.item);
            }
            result_.project.rcc[std::string(entry.key)] = value;
        }
    }

    // Each option under either of its names, but only once.
    const toml::Item* option(const toml::Table& table, std::string_view name, std::string_view alias) {
        const toml::Item* first = table.find(name);
        const toml::Item* second = alias.empty() ? nullptr : table.find(alias);
        // With both spellings present neither wins: the null return makes the caller keep its
        // default. An empty alias means the option has one spelling and cannot clash.
        if (first && second) {
            problem("build", alias,
                    "duplicate field `" + std::string(alias) + "`: build." + std::string(name) +
                        " and build." + std::string(alias) + " are the same option");
            return nullptr;
        }
        return first ? first : second;
    }

    void unsigned_option(const toml::Table& table, std::string_view name, std::string_view alias,
                         std::uint32_t& out) {
        const toml::Item* item = option(table, name, alias);
        if (!item)
            return;
        // A non-null item means exactly one spelling is present, so if name is not found the alias
        // must be the one written, and messages quote what the user typed.
        const std::string_view key = table.find(name) ? name : alias;
        if (!item->is_value() || item->value().kind() != toml::Kind::Integer) {
            problem("build", key,
                    "build." + std::string(key) + " must be an integer, not " + item_kind(*item));
            return;
        }
        const std::int64_t value = item->value().integer();
        // The range must be tested on the 64-bit value, before the cast: -1 would otherwise turn
        // into 4294967295.
        if (value < 0 || value > 4294967295LL) {
            problem("build", key,
                    "build." + std::string(key) + " must be from 0 to 4294967295, it is " +
                        std::to_string(value));
            return;
        }
        out = static_cast<std::uint32_t>(value);
    }

    void flags_option(const toml::Table& table, std::string_view name, std::string_view alias,
                      std::vector<std::string>& out) {
        const toml::Item* item = option(table, name, alias);
        if (!item)
            return;
        const std::string_view key = table.find(name) ? name : alias;
        // The array test comes first because the loop below relies on size and indexing. An empty
        // array is valid and adds nothing.
        bool valid = item->is_value() && item->value().kind() == toml::Kind::Array;
        if (valid)
            for (std::size_t index = 0; index < item->value().size(); ++index)
                valid = valid && item->value()[index].kind() == toml::Kind::String;
        if (!valid) {
            problem("build", key, "build." + std::string(key) + " must be an array of strings");
            return;
        }
        // Copying waits until every element has passed, so one bad flag leaves the list as it was
        // instead of half filled.
        for (std::size_t index = 0; index < item->value().size(); ++index)
            out.emplace_back(item->value()[index].string());
    }

    void build(const toml::Item& item) {
        const toml::Table* table = table_of(item, "build");
        if (!table)
            return;
        BuildOptions& options = result_.project.build;
        string_key(*table, "build", "optimize", options.optimize);
        if (const toml::Item* debug = table->find("debug")) {
            if (debug->is_value() && debug->value().kind() == toml::Kind::Boolean)
                options.debug = debug->value().boolean();
            else
                problem("build", "debug", "build.debug must be a boolean, not " + item_kind(*debug));
        }
        unsigned_option(*table, "jobs", "", options.jobs);
        unsigned_option(*table, "stack_size", "stackSize", options.stack_size);
        unsigned_option(*table, "heap_size", "heapSize", options.heap_size);
        flags_option(*table, "c_flags", "cFlags", options.c_flags);
        flags_option(*table, "ld_flags", "ldFlags", options.ld_flags);
    }
};

std::string unquote(std::string key) {
    // The size test keeps a lone quote character from being taken as both the opening and the
    // closing quote.
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
        return key.substr(1, key.size() - 2);
    return key;
}

std::string strip(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    return text.substr(start);
}

} // namespace

ProjectRead read_project_file(std::string_view text) {
    return Reader(text).run();
}

// Walks the lines while remembering the last table header seen, and returns the first assignment
// whose full table and key both match. Lines that are neither a header nor an assignment are
// passed over.
std::optional<KeyPlace> find_key(std::string_view text, std::string_view table, std::string_view key) {
    static const std::regex header(R"(^\s*\[\s*([^\[\]]+?)\s*\]\s*(#.*)?$)");
    // Group 2 is the whole key, dots included, and group 3 the value. The lazy match leaves
    // trailing blanks out of the value, so they do not widen its span.
    static const std::regex assignment(
        R"(^(\s*)((?:[A-Za-z0-9_-]+|"[^"]*"|'[^']*')(?:\s*\.\s*(?:[A-Za-z0-9_-]+|"[^"]*"|'[^']*'))*)\s*=\s*(.*?)\s*$)");
    std::string current;
    const std::vector<std::string_view> lines = split_lines(text);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string line(lines[index]);
        std::smatch match;
        if (std::regex_match(line, match, header)) {
            current = unquote(strip(match[1].str()));
            continue;
        }
        if (!std::regex_match(line, match, assignment))
            continue;
        // "a.b" written in the table "" is the key b of table a.
        std::string dotted = match[2].str();
        std::vector<std::string> parts;
        std::size_t start = 0;
        // Runs one step past the last character so that the final part is pushed too; "a.b" gives
        // "a" and "b".
        for (std::size_t at = 0; at <= dotted.size(); ++at)
            if (at == dotted.size() || dotted[at] == '.') {
                parts.push_back(unquote(strip(dotted.substr(start, at - start))));
                start = at + 1;
            }
        // All parts but the last extend the current table. Under the header [a], "b.c = 1" is key
        // c of table "a.b"; before any header, "project.chip" is key chip of "project".
        std::string full_table = current;
        for (std::size_t part = 0; part + 1 < parts.size(); ++part)
            full_table += (full_table.empty() ? "" : ".") + parts[part];
        if (full_table != table || parts.back() != key)
            continue;
        const int line_number = static_cast<int>(index) + 1;
        // The regex reports byte offsets, but spans need UTF-16 columns. In a line starting with a
        // key that holds one two-byte letter, a value at byte 7 is at column 6.
        const auto column_of = [&](std::size_t byte) {
            return utf16_length(std::string_view(line).substr(0, byte));
        };
        const std::size_t key_start = static_cast<std::size_t>(match.position(2));
        const std::size_t value_start = static_cast<std::size_t>(match.position(3));
        // A copy that can be shortened, as its size sets the end of the span. For "jobs = 4 #
        // four" it shrinks to "4", giving columns 7 to 8.
        std::string value = match[3].str();
        // A trailing comment is not part of the value (a # inside a string is rare in these files).
        if (std::size_t hash = value.find(" #"); hash != std::string::npos && value.front() != '"')
            value = strip(value.substr(0, hash));
        KeyPlace place;
        place.key = {line_number, column_of(key_start), line_number, column_of(key_start + match.length(2))};
        place.value = {line_number, column_of(value_start), line_number,
                       column_of(value_start + value.size())};
        return place;
    }
    return std::nullopt;
}

// Tries ever wider places, so a problem about a key that is absent still gets a position.
Span place_of(std::string_view text, std::string_view table, std::string_view key) {
    if (auto place = find_key(text, table, key))
        return place->value;
    // Covers a table written as a top-level key, such as "project = { ... }", whose inner keys the
    // line scan does not see. The span is then the table's name.
    if (!table.empty())
        if (auto place = find_key(text, "", table))
            return place->key;
    // The table's header line.
    const std::vector<std::string_view> lines = split_lines(text);
    // Takes the first line that has only blanks before its "[" and contains the table's name
    // anywhere, and marks that line in full.
    for (std::size_t index = 0; index < lines.size(); ++index) {
        std::string_view line = lines[index];
        const std::size_t open = line.find('[');
        if (open != std::string_view::npos && line.find(table) != std::string_view::npos && !table.empty() &&
            line.substr(0, open).find_first_not_of(" \t") == std::string_view::npos) {
            const int number = static_cast<int>(index) + 1;
            return {number, 0, number, utf16_length(line)};
        }
    }
    // The last resort is an empty span at the top, also reached when the table name is empty and
    // the key was not found.
    return {1, 0, 1, 0};
}

} // namespace korvo_standin
