/*
 * Exercises the TOML parser and editor through its public calls: text is parsed into a document,
 * looked up through a read-only root view, changed through mutable tables, and serialized again.
 * Unedited text has to come back byte for byte, and edits are compared with the full expected
 * text, so layout counts as much as values. Editing tests follow one order: obtain a table from
 * the document, pass it back to that same document's set or remove, then serialize. Two helpers
 * carry the shared steps, one turning text into a document and one checking that edited output is
 * itself valid input. Refused input is checked through the error's message, line and column.
 */
#include "platform/toml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace toml = korvo_studio_lib::platform::toml;

namespace {

// A parse failure is recorded but does not stop the calling test, which carries on with an empty
// document.
toml::Document parsed(std::string_view text) {
    auto document = toml::parse(text);
    // The streamed operands are evaluated only when the expectation fails, so error() is not
    // touched on a successful parse.
    EXPECT_TRUE(document.has_value()) << text << ": " << document.error().message;
    return document ? std::move(*document) : toml::Document{};
}

// An edited document must still be TOML, and read back as what the view says.
void expect_reparses(const toml::Document& document) {
    std::string text = toml::serialize(document);
    auto again = toml::parse(text);
    // A fatal assertion returns from this helper only; the calling test keeps running after it.
    ASSERT_TRUE(again.has_value()) << text << ": " << again.error().message;
    EXPECT_EQ(toml::serialize(*again), text);
}

TEST(TomlDocument, SerializesUneditedTextByteForByte) {
    // Layouts cover odd spacing, CRLF, comments, interleaved dotted keys and texts with no final
    // newline. The byte order mark is a separate literal because a hex escape takes every hex
    // digit that follows, and the "a" of "a = 1" would be swallowed into \xbf.
    const char* layouts[] = {
        "",
        "\n\n   \n",
        "a = 1",
        "a = 1\r\nb = 'x'\r\n\r\n[t]\r\nc = 2 # c\r\n",
        "\xef\xbb\xbf"
        "a = 1\n",
        "  # leading comment\n\t key\t=\t\"v\"\t# trailing\t\n",
        "[ a . \"b c\" . 'd' ]   # header\nx=1\n[[ arr ]]\n[[arr]]\ny = 2",
        "a.b = 1\nc = 2\na.d = 3 # interleaved dotted keys\n",
        "x = [ 1 , 2 ,\n  # inside\n  3, ]\ny = [\n]\nz=[[1],[ 2 ]]\n",
        "t = {  a = 1 ,b.c = 'x' }\nu = {}\nv = { }\n",
        "t = {\n  a = 1, # one\n  b = [\n    2,\n  ],\n}\n",
        "s = \"\"\"\nline\\\n   more\"\"\"\nl = '''\r\nraw\r\n'''\n",
        "d = 1979-05-27 07:32:00Z\nt = 07:32\nf = -0.0e+0_0\nh = 0xdead_beef\n",
        "[a.b.c]\n[a]\nx = 1\n[a.b]\ny = 2\n",
        "last = true   ",
    };
    for (const char* text : layouts) {
        toml::Document document = parsed(text);
        EXPECT_EQ(toml::serialize(document), text);
    }
}

TEST(TomlDocument, ReadsValuesOfEveryKind) {
    // Inputs use less common spellings on purpose: a hex integer, a signed nan, a lowercase "t" or
    // a space between date and time, and times without seconds.
    toml::Document document = parsed("s = 'lit'\n"
                                     "e = \"tab\\there\\e\\x41\\u00e9\"\n"
                                     "i = 0x10\n"
                                     "f = 6.5e-1\n"
                                     "n = -nan\n"
                                     "b = false\n"
                                     "odt = 1979-05-27t07:32:00.500+01:30\n"
                                     "ldt = 1979-05-27 07:32\n"
                                     "ld = 1979-05-27\n"
                                     "lt = 07:32:01.123456789999\n"
                                     "arr = [1, 'two', [3]]\n"
                                     "inl = { x.y = 1 }\n");
    const toml::Table& root = document.root();
    EXPECT_EQ(root.value("s")->string(), "lit");
    // string() gives the decoded content while text() gives the source spelling, quotes included.
    // The same split shows below with 16 and "0x10".
    EXPECT_EQ(root.value("s")->text(), "'lit'");
    EXPECT_EQ(root.value("e")->string(), "tab\there\x1b"
                                         "A\xc3\xa9");
    EXPECT_EQ(root.value("i")->integer(), 16);
    EXPECT_EQ(root.value("i")->text(), "0x10");
    EXPECT_DOUBLE_EQ(root.value("f")->floating(), 0.65);
    // NaN compares unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(root.value("n")->floating()));
    EXPECT_FALSE(root.value("b")->boolean());

    // to_string() gives a normalized form, not the source spelling: the separator becomes "T",
    // missing seconds become ":00", and ".500" shortens to ".5". Fraction digits past the ninth
    // are cut, not rounded: .123456789999 gives .123456789, where rounding would give .123456790.
    struct DateCase {
        const char* key;
        toml::Kind kind;
        const char* text;
    } dates[] = {
        {"odt", toml::Kind::OffsetDateTime, "1979-05-27T07:32:00.5+01:30"},
        {"ldt", toml::Kind::LocalDateTime, "1979-05-27T07:32:00"},
        {"ld", toml::Kind::LocalDate, "1979-05-27"},
        {"lt", toml::Kind::LocalTime, "07:32:01.123456789"},
    };
    for (const auto& date : dates) {
        const toml::Value* value = root.value(date.key);
        ASSERT_NE(value, nullptr) << date.key;
        EXPECT_EQ(value->kind(), date.kind) << date.key;
        EXPECT_EQ(value->date_time().to_string(), date.text) << date.key;
    }
    // The offset is held in minutes, so +01:30 is 1 * 60 + 30 = 90.
    EXPECT_EQ(root.value("odt")->date_time().offset_minutes, 90);

    const toml::Value& array = *root.value("arr");
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[1].string(), "two");
    EXPECT_EQ(array[2][0].integer(), 3);
    const toml::Table* inline_table = root.table("inl");
    ASSERT_NE(inline_table, nullptr);
    EXPECT_TRUE(inline_table->is_inline());
    // The dotted key x.y inside the braces builds a nested table x holding y, just as it would
    // outside them.
    EXPECT_EQ(inline_table->table("x")->value("y")->integer(), 1);

    // Iteration follows source order, not alphabetical order; the keys were chosen so that sorting
    // them would change the list.
    std::vector<std::string_view> keys;
    for (const auto& entry : root)
        keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string_view>{"s", "e", "i", "f", "n", "b", "odt", "ldt", "ld", "lt",
                                                   "arr", "inl"}));
}

TEST(TomlDocument, BuildsTablesFromHeadersDottedKeysAndArrays) {
    // [b.c] creates b on the way to c, and d.e creates d inside a. [list.sub] attaches to the
    // newest [[list]] element, so sub is found under index 1.
    toml::Document document = parsed("[b.c]\nx = 1\n[a]\nd.e = 2\n[[list]]\nn = 1\n[[list]]\nn = 2\n"
                                     "[list.sub]\nm = 3\n");
    const toml::Table& root = document.root();
    std::vector<std::string_view> keys;
    for (const auto& entry : root)
        keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string_view>{"b", "a", "list"}));
    EXPECT_EQ(root.table("b")->table("c")->value("x")->integer(), 1);
    EXPECT_EQ(root.table("a")->table("d")->value("e")->integer(), 2);
    const toml::Item* list = root.find("list");
    ASSERT_EQ(list->type(), toml::Item::Type::ArrayOfTables);
    ASSERT_EQ(list->tables().size(), 2u);
    EXPECT_EQ(list->tables()[1]->value("n")->integer(), 2);
    EXPECT_EQ(list->tables()[1]->table("sub")->value("m")->integer(), 3);
    // An array of tables is not itself a table, so the conversion yields null and callers must go
    // through tables().
    EXPECT_EQ(list->as_table(), nullptr);
}

TEST(TomlDocument, ManyKeysInOneTableStayFindable) {
    // The table is made large so that lookup and duplicate detection are checked well beyond a
    // handful of keys.
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    toml::Document document = parsed(text);
    EXPECT_EQ(document.root().size(), 200u);
    EXPECT_EQ(document.root().value("key150")->integer(), 150);
    // Repeating the last key must still be refused at this size.
    EXPECT_FALSE(toml::parse(text + "key199 = 1\n").has_value());

    // The root view is const; editable() gives the mutable table that remove() needs.
    toml::Table& root = document.editable(document.root());
    EXPECT_TRUE(document.remove(root, "key10"));
    EXPECT_EQ(document.root().find("key10"), nullptr);
    // key150 comes after the removed key10, so its position moves down by one and lookup by name
    // must still reach it.
    EXPECT_EQ(document.root().value("key150")->integer(), 150);
}

TEST(TomlDocument, RefusesInvalidTextWithShortMessages) {
    // Messages are compared in full, so rewording one in the parser means changing it here. Some
    // inputs sit just past a limit: 9223372036854775808 is one more than the largest signed 64-bit
    // integer, and 2023 is not a leap year.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"a = 1\na = 2\n", "duplicate key"},
        {"[t]\n[t]\n", "table already defined"},
        {"a = {}\n[a.b]\n", "inline tables cannot be extended"},
        {"a = [1]\n[[a]]\n", "static arrays cannot be extended"},
        {"a = 1 b = 2\n", "expected a newline after the value"},
        {"a = \"open\n", "unterminated string"},
        {"a = \"\\q\"\n", "invalid escape sequence"},
        {"a = 9223372036854775808\n", "integer out of range"},
        {"a = 2023-02-29\n", "invalid date-time"},
        {"a = 1\rb = 2\n", "carriage return without line feed"},
        {"# \xff\n", "invalid UTF-8"},
        {"a = [1, 2\n", "unterminated array"},
    };
    for (const auto& c : cases) {
        auto document = toml::parse(c.text);
        ASSERT_FALSE(document.has_value()) << c.text;
        EXPECT_EQ(document.error().message, c.message) << c.text;
    }
    auto document = toml::parse("ok = 1\n\n  bad = \n");
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().line, 3u);
    EXPECT_EQ(document.error().column, 9u);
}

TEST(TomlDocument, DeepNestingFailsCleanly) {
    // Far deeper than the parser accepts. Recursing once per level without a limit could exhaust
    // the stack and end the whole test program rather than fail one check.
    const std::size_t depth = 100000;
    std::string dotted = "a";
    for (std::size_t i = 0; i < depth; ++i)
        dotted += ".a";
    std::string inline_tables;
    for (std::size_t i = 0; i < depth; ++i)
        inline_tables += "{a=";
    // Nesting is reached by different routes: arrays left open and closed, inline tables, a run of
    // header brackets, a dotted key and a dotted header. Each has to return an error with a
    // message.
    const std::string texts[] = {
        "x = " + std::string(depth, '['),
        "x = " + std::string(depth, '[') + std::string(depth, ']'),
        "x = " + inline_tables,
        std::string(depth, '['),
        dotted + " = 1\n",
        "[" + dotted + "]\n",
    };
    for (const auto& text : texts) {
        auto document = toml::parse(text);
        ASSERT_FALSE(document.has_value());
        EXPECT_FALSE(document.error().message.empty());
    }
    // Nesting just inside the limit still reads.
    std::size_t fine = toml::max_depth - 1;
    // One level below max_depth must be accepted, so the limit cannot be tightened unnoticed.
    EXPECT_TRUE(toml::parse("x = " + std::string(fine, '[') + std::string(fine, ']')).has_value());
}

TEST(TomlDocument, SetKeepsDecorationAndKeyText) {
    toml::Document document = parsed("[build]\n'jobs'   =   4   # cores\nflags = [\"-g\"] # keep\n");
    toml::Table* build = document.top_level_table("build");
    ASSERT_NE(build, nullptr);
    // set() on an existing key swaps only the value: the quoted key, the wide gaps around "=" and
    // the trailing comment stay. The replaced array is written in default form, with its inner
    // quote escaped.
    document.set(*build, "jobs", document.make_value(std::int64_t{16}));
    document.set(*build, "flags", document.make_value(std::vector<std::string>{"-O2", "a\"b"}));
    EXPECT_EQ(toml::serialize(document),
              "[build]\n'jobs'   =   16   # cores\nflags = [\"-O2\", \"a\\\"b\"] # keep\n");
    // The edit must show in the tree as well as in the text, without parsing again.
    EXPECT_EQ(document.root().table("build")->value("jobs")->integer(), 16);
    EXPECT_EQ((*document.root().table("build")->value("flags"))[1].string(), "a\"b");
    expect_reparses(document);
}

TEST(TomlDocument, AppendsAndRemovesLinesInTheirSection) {
    // Expected texts fix where a new key lands. It goes right after the table's last key, before
    // any blank line, or directly under a bare header. For "p . a = 1" the new line is p.key,
    // placed beside it and ahead of "other", because no [p] header exists. Where only [p.sub]
    // exists, a [p] header is inserted in front of it. Setting a key that is a table drops both
    // its dotted line and its deeper header section.
    struct Case {
        const char* name;
        const char* text;
        const char* table;
        const char* expected;
    } cases[] = {
        {"after the last key, before the blank line", "[p]\na = 1\n\n[q]\nz = 0\n", "p",
         "[p]\na = 1\nkey = \"v\"\n\n[q]\nz = 0\n"},
        {"under a header with no keys", "[p] # c\n[q]\n", "p", "[p] # c\nkey = \"v\"\n[q]\n"},
        {"at the end of a text without a final newline", "[p]\na = 1", "p", "[p]\na = 1\nkey = \"v\"\n"},
        {"dotted keys repeat their path", "p . a = 1\nother = 2\n[q]\n", "p",
         "p . a = 1\np.key = \"v\"\nother = 2\n[q]\n"},
        {"a table made only by a deeper header gets its own", "[x]\n[p.sub]\ny = 1\n", "p",
         "[x]\n[p]\nkey = \"v\"\n[p.sub]\ny = 1\n"},
        {"a table whose deeper headers were removed", "[p.sub]\nx = 1\n[[list]]\n[list.a.b]\n", "p",
         "[[list]]\n[list.a.b]\n[p]\nkey = \"v\"\n"},
        {"a table that is a key's value is replaced", "[p]\nkey.inner = 1\nb = 2\n[p.key.deeper]\nc = 3\n",
         "p", "[p]\nb = 2\nkey = \"v\"\n"},
    };
    for (const auto& c : cases) {
        toml::Document document = parsed(c.text);
        toml::Table* table = document.top_level_table(c.table);
        ASSERT_NE(table, nullptr) << c.name;
        // The case name drives this step: a name containing "removed" has sub erased first,
        // leaving p with no text of its own, so its header is then written at the end. Renaming
        // cases can change what they test.
        if (std::string_view(c.name).find("removed") != std::string_view::npos)
            document.remove(*table, "sub");
        document.set(*table, "key", document.make_value(std::string("v")));
        EXPECT_EQ(toml::serialize(document), c.expected) << c.name;
        EXPECT_EQ(document.root().table(c.table)->value("key")->string(), "v") << c.name;
        expect_reparses(document);
    }

    // Removing a key takes its line and the comment on that line, but leaves the comment line
    // above. A second removal finds nothing and returns false.
    toml::Document document = parsed("[p]\n# about name\nname = \"x\" # old\nchip = 'c'\n");
    toml::Table* project = document.top_level_table("p");
    EXPECT_TRUE(document.remove(*project, "name"));
    EXPECT_FALSE(document.remove(*project, "name"));
    EXPECT_EQ(toml::serialize(document), "[p]\n# about name\nchip = 'c'\n");
    EXPECT_EQ(document.root().table("p")->find("name"), nullptr);
}

TEST(TomlDocument, KeysABareKeyCannotHoldAreQuotedAndReadBackAsOneKey) {
    // None of these may be written bare, including the empty key, the non-ASCII one and "+1".
    const std::string keys[] = {"pll.mul", ".", "with space", "", "x=y", "#", "[t]", "q\"uote",
                                "back\\slash", "a'b", "caf\xC3\xA9", "tab\t", "new\nline", "+1"};
    for (const auto& key : keys) {
        EXPECT_TRUE(toml::render_key(key).starts_with('"')) << key;
        toml::Document document = parsed("[rcc]\nkeep = 0\n");
        document.set(*document.top_level_table("rcc"), key, document.make_value(std::int64_t{7}));
        std::string text = toml::serialize(document);
        auto again = toml::parse(text);
        ASSERT_TRUE(again.has_value()) << text << ": " << again.error().message;
        const toml::Table* rcc = again->root().table("rcc");
        ASSERT_NE(rcc, nullptr) << text;
        // Size and lookup work together. An unquoted "#" would turn the line into a comment and
        // leave one entry; an unquoted pll.mul would still give two entries, but the second would
        // be a table pll and the lookup by full name would fail.
        EXPECT_EQ(rcc->size(), 2u) << text;
        ASSERT_NE(rcc->value(key), nullptr) << text;
        EXPECT_EQ(rcc->value(key)->integer(), 7) << text;
    }
    // Letters, digits, "-" and "_" need no quotes, even when the key is a single such character.
    for (const char* key : {"bare-key_1", "0", "A", "-", "_"})
        EXPECT_EQ(toml::render_key(key), key);
}

TEST(TomlDocument, EditsInlineTablesInsideTheirBraces) {
    // Each text gets the same edits: drop a, change b, append c. The separating comma goes before
    // an existing comment, as in "b = 3, # two", and a trailing comma is kept if there was one and
    // not added otherwise.
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    } cases[] = {
        {"one line", "t = { a = 1, b = 2 } # c\n", "t = { b = 3, c = 4 } # c\n"},
        {"compact", "t = {a = 1,b = 2}\n", "t = {b = 3, c = 4}\n"},
        {"empty", "t = {}\n", "t = { b = 3, c = 4 }\n"},
        {"comment after the last entry", "t = {\n  a = 1,\n  b = 2 # two\n}\n",
         "t = {\n  b = 3, # two\n  c = 4\n}\n"},
        {"one per line with a trailing comma", "t = {\n  a = 1, # one\n  b = 2, # two\n}\n",
         "t = {\n  b = 3, # two\n  c = 4,\n}\n"},
        {"one per line without a trailing comma", "t = {\n  a = 1,\n  b = 2\n}\n",
         "t = {\n  b = 3,\n  c = 4\n}\n"},
    };
    for (const auto& c : cases) {
        toml::Document document = parsed(c.text);
        toml::Table* table = document.top_level_table("t");
        ASSERT_NE(table, nullptr) << c.name;
        // The result is not checked because the empty table has no a to remove.
        document.remove(*table, "a");
        document.set(*table, "b", document.make_value(std::int64_t{3}));
        document.set(*table, "c", document.make_value(std::int64_t{4}));
        EXPECT_EQ(toml::serialize(document), c.expected) << c.name;
        const toml::Table& read = *document.root().table("t");
        EXPECT_EQ(read.find("a"), nullptr) << c.name;
        EXPECT_EQ(read.value("c")->integer(), 4) << c.name;
        expect_reparses(document);
    }

    toml::Document document = parsed("t = { a = 1, b = 2 }\n");
    toml::Table* table = document.top_level_table("t");
    document.remove(*table, "b");
    // Erasing the last entry also takes the comma before it. Erasing the only entry closes the
    // braces to "{}" with no inner space.
    EXPECT_EQ(toml::serialize(document), "t = { a = 1 }\n");
    document.remove(*table, "a");
    EXPECT_EQ(toml::serialize(document), "t = {}\n");
}

// What follows an erased entry takes the erased entry's spacing, so the braces keep their look.
TEST(TomlDocument, ErasingAnInlineEntryLeavesTheSpacingBeforeIt) {
    // Worked through for the middle case: b sits flush after its comma and c has two spaces before
    // it, so once b is gone c stands flush too, giving "a = 1,c = 3".
    struct Case {
        const char* name;
        const char* text;
        const char* key;
        const char* expected;
    } cases[] = {
        {"the first, a wide gap after its comma", "t = { a = 1,  b = 2 }\n", "a", "t = { b = 2 }\n"},
        {"the first, flush with the brace", "t = {a = 1,   b = 2}\n", "a", "t = {b = 2}\n"},
        {"the middle one", "t = { a = 1,b = 2,  c = 3 }\n", "b", "t = { a = 1,c = 3 }\n"},
        {"the last one", "t = { a = 1,  b = 2 }\n", "b", "t = { a = 1 }\n"},
    };
    for (const auto& c : cases) {
        toml::Document document = parsed(c.text);
        toml::Table* table = document.top_level_table("t");
        ASSERT_NE(table, nullptr) << c.name;
        EXPECT_TRUE(document.remove(*table, c.key)) << c.name;
        EXPECT_EQ(toml::serialize(document), c.expected) << c.name;
        expect_reparses(document);
    }
}

TEST(TomlDocument, CreatesTopLevelTablesAtTheEnd) {
    toml::Document empty;
    toml::Table* project = empty.top_level_table("project");
    empty.set(*project, "chip", empty.make_value(std::string("STM32")));
    toml::Table* rcc = empty.top_level_table("rcc");
    ASSERT_NE(rcc, nullptr);
    // Asking again returns the same table, and the pointer obtained earlier still holds after rcc
    // was added.
    EXPECT_EQ(empty.top_level_table("project"), project);
    // Requesting a missing table writes its header at once, so [rcc] appears with no keys. A blank
    // line separates it from the section before, and none precedes the first header.
    EXPECT_EQ(toml::serialize(empty), "[project]\nchip = \"STM32\"\n\n[rcc]\n");

    // The separator depends on what the text ends with: a missing final newline is added, a blank
    // line already there is not doubled, and a text holding only a comment gets no blank line.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"# only a comment", "# only a comment\n[new]\n"},
        {"a = 1", "a = 1\n\n[new]\n"},
        {"a = 1\n\n", "a = 1\n\n[new]\n"},
        {"[t]\nx = 1\n# end\n", "[t]\nx = 1\n# end\n\n[new]\n"},
    };
    for (const auto& c : cases) {
        toml::Document document = parsed(c.text);
        ASSERT_NE(document.top_level_table("new"), nullptr);
        EXPECT_EQ(toml::serialize(document), c.expected);
    }

    toml::Document document = parsed("value = 1\ndotted.x = 1\n[[list]]\n");
    // A name already taken by a plain value or an array of tables yields null and must be checked
    // before use. A table made by dotted keys is returned as it is, with no header added to the
    // text.
    EXPECT_EQ(document.top_level_table("value"), nullptr);
    EXPECT_EQ(document.top_level_table("list"), nullptr);
    ASSERT_NE(document.top_level_table("dotted"), nullptr);
    EXPECT_EQ(toml::serialize(document), "value = 1\ndotted.x = 1\n[[list]]\n");
}

TEST(TomlDocument, RendersValuesInDefaultForm) {
    // Control characters and byte 7f are escaped while valid UTF-8 stays raw. The invalid byte ff
    // becomes the replacement character, ef bf bd, so output remains valid UTF-8. 1.0 keeps its
    // fraction because "1" would read back as an integer.
    struct Case {
        toml::PlainValue value;
        const char* text;
    } cases[] = {
        {std::string("plain"), "\"plain\""},
        {std::string("q\"b\\\n\t\x01\x7f\xc3\xa9"), "\"q\\\"b\\\\\\n\\t\\u0001\\u007f\xc3\xa9\""},
        {std::string("bad \xff byte"), "\"bad \xef\xbf\xbd byte\""},
        {std::int64_t{-42}, "-42"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e100, "1e+100"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {true, "true"},
        {std::vector<std::string>{}, "[]"},
        {std::vector<std::string>{"a", "b"}, "[\"a\", \"b\"]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toml::render(c.value), c.text);
        toml::Document document;
        toml::Value value = document.make_value(c.value);
        // Comparing the two booleans checks both directions: a string list must become an array,
        // and no other value may.
        EXPECT_EQ(value.kind() == toml::Kind::Array,
                  std::holds_alternative<std::vector<std::string>>(c.value));
    }
    EXPECT_EQ(toml::render_key("bare-key_1"), "bare-key_1");
    EXPECT_EQ(toml::render_key("with space"), "\"with space\"");
    EXPECT_EQ(toml::render_key(""), "\"\"");
}

} // namespace
