/*
 * Exercises reading and rewriting of the TOML project text: parse_kpj turns text into JSON
 * settings with defaults filled in, kpj_project_from_text reads just the project table, and
 * edit_kpj writes settings back into existing text. Small helpers unwrap the results, so most
 * checks compare whole strings or whole JSON dumps. The edit tests pin a minimal-change rule:
 * values that already match keep their quotes, number form, spacing and comments. The last tests
 * cover the value comparison and the reading of settings from JSON, with its accepted spellings
 * and its errors. The tests share no state, so each can run alone.
 */
#include "kpj/kpj.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kpj = korvo_studio_lib::kpj;
namespace json = korvo_studio_lib::platform::json;
using kpj::Json;
using testing::HasSubstr;

namespace {

// A failed parse is recorded with its text and message, then a null Json is returned, so the
// calling test goes on to its own comparison instead of stopping here.
Json parsed_settings(std::string_view text) {
    auto result = kpj::parse_kpj(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << result.error();
    return result.value_or(Json{});
}

// The rcc map stays unset and the build values keep their defaults. The default chip and entry
// match the texts used in the edit tests, so an edit with these settings finds nothing to change
// there.
kpj::KpjSettings settings(std::string chip = "STM32F103C8Tx", std::string entry = "main.py") {
    kpj::KpjSettings values;
    values.chip = std::move(chip);
    values.entry = std::move(entry);
    return values;
}

// On failure the empty string is returned after the failure is recorded, so a comparison with the
// expected text fails too and shows which case it was.
std::string edited(std::string_view text, const kpj::KpjSettings& values) {
    auto result = kpj::edit_kpj(text, values);
    EXPECT_TRUE(result.has_value()) << text << ": " << result.error();
    return result.value_or("");
}

TEST(ParseKpj, EmptyOrCommentOnlyTextGivesTheDefaults) {
    // The dumps are compared rather than the values, which also fixes the order of the keys in the
    // output, not just their contents.
    Json defaults = {{"chip", ""},
                     {"entry", "main.py"},
                     {"rcc", Json::object()},
                     {"build",
                      {{"optimize", "Os"},
                       {"debug", true},
                       {"jobs", 0},
                       {"stackSize", 1024},
                       {"heapSize", 512},
                       {"cFlags", Json::array()},
                       {"ldFlags", Json::array()}}}};
    // Four ways of having nothing to read: no bytes, a comment, a lone byte-order mark, and a
    // table that the settings don't use.
    for (const char* text : {"", "# only a comment\n", "\xef\xbb\xbf", "[other]\nname = 'x'\n"})
        EXPECT_EQ(parsed_settings(text).dump(), defaults.dump()) << text;
}

TEST(ParseKpj, ReadsTheThreeTables) {
    // Covers the conversions in one text: nan becomes null, a date becomes a string, and 0x100
    // becomes 256. The rcc keys come out sorted although zeta is written first, while the build
    // keys come out in a fixed order whatever their order in the text. Both stack_size and
    // heapSize are accepted and come out in camelCase, and 4294967295 is the largest value jobs
    // can take.
    Json result =
        parsed_settings("\xef\xbb\xbf[project]\nchip = 'STM32F401RE'\nentry = ''\nname = 'x'\n"
                        "buildPath = 'out'\n"
                        "[rcc]\nzeta = 1\nalpha = true\nnan = nan\nday = 2024-01-02\nlist = [1, 2.5]\n"
                        "[rcc.sub]\nx = 1\n"
                        "[build]\noptimize = 'O2'\nstack_size = 2048\nheapSize = 0x100\njobs = 4294967295\n"
                        "c_flags = ['-Wall']\nldFlags = []\nunknown = 'ignored'\n");
    EXPECT_EQ(result["chip"], "STM32F401RE");
    // An entry written as an empty string stays empty. The main.py default stands in for a missing
    // key only.
    EXPECT_EQ(result["entry"], "");
    EXPECT_EQ(result["rcc"].dump(),
              R"({"alpha":true,"day":"2024-01-02","list":[1,2.5],"nan":null,"sub":{"x":1},"zeta":1})");
    EXPECT_EQ(result["build"].dump(), R"({"optimize":"O2","debug":true,"jobs":4294967295,"stackSize":2048,)"
                                      R"("heapSize":256,"cFlags":["-Wall"],"ldFlags":[]})");
    // A dotted key at the top level reaches the same table as a [build] header.
    EXPECT_EQ(parsed_settings("build.stackSize = 2048\n")["build"]["stackSize"], 2048);
}

// Messages are matched in full, so a position or prefix added to them would fail here. The two
// spellings of one build key count as the same field and the error names the camelCase one. For
// jobs, -1 and 4294967296 lie just outside the two ends of the u32 range.
TEST(ParseKpj, FailsWithTheReadersMessageAlone) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"a = 1\na = 2\n", "duplicate key"},
        {"[build]\nstack_size = 1\nstackSize = 2\n", "duplicate field `stackSize`"},
        {"[build]\njobs = -1\n", "invalid value: integer `-1`, expected u32"},
        {"[build]\njobs = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        {"[build]\ndebug = 'yes'\n", "invalid type: string \"yes\", expected a boolean"},
        {"[build]\nc_flags = [1]\n", "invalid type: integer `1`, expected a string"},
        {"build = 5\n", "invalid type: integer `5`, expected struct Build"},
        {"project = [1]\n", "invalid type: sequence, expected struct ProjectKeys"},
        {"[project]\nchip = 7\n", "invalid type: integer `7`, expected a string"},
        {"rcc = 'fast'\n", "invalid type: string \"fast\", expected a map"},
    };
    for (const auto& c : cases) {
        auto result = kpj::parse_kpj(c.text);
        // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
        // the parse failed.
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.message) << c.text;
    }
}

// This reader looks at the project table alone: the jobs = -1 in the text would make parse_kpj
// fail, yet here the project is still returned.
TEST(KpjProject, ReadsTheProjectTableOrNothing) {
    auto project =
        kpj::kpj_project_from_text("\xef\xbb\xbf[project]\nchip = 'X'\nbuildPath = ''\n[build]\njobs = -1\n");
    ASSERT_TRUE(project.has_value());
    EXPECT_EQ(project->chip, "X");
    // A missing key stays unset rather than becoming main.py, and so differs from a key present
    // with an empty value, as buildPath shows.
    EXPECT_EQ(project->entry, std::nullopt);
    EXPECT_EQ(project->build_path, "");
    // There is no error message to check, just an empty result. In the last text the valid entry
    // doesn't save the project: one key of the wrong type rejects the whole table.
    for (const char* text :
         {"not toml", "", "[other]\n", "project = 1\n", "[project]\nchip = 1\nentry = 'ok.py'\n"})
        EXPECT_FALSE(kpj::kpj_project_from_text(text).has_value()) << text;
}

TEST(KpjText, OnlyOneByteOrderMarkIsSkipped) {
    const std::string mark = "\xef\xbb\xbf";
    const std::string text = "[project]\nchip = 'X'\nentry = 'main.py'\n";
    EXPECT_EQ(parsed_settings(mark + text)["chip"], "X");
    EXPECT_EQ(kpj::kpj_project_from_text(mark + text)->chip, "X");
    // The settings equal what the text holds, so dropping the mark is the one difference between
    // input and output.
    EXPECT_EQ(edited(mark + text, settings("X")), text);
    // A second mark is not a mark but text where TOML allows none.
    EXPECT_FALSE(kpj::parse_kpj(mark + mark + text).has_value());
    EXPECT_FALSE(kpj::kpj_project_from_text(mark + mark + text).has_value());
    EXPECT_FALSE(kpj::edit_kpj(mark + mark + text, settings("X")).has_value());
}

TEST(EditKpj, NewProjectTextHasTheDefaultLayout) {
    kpj::KpjSettings values = settings();
    // A null entry in the rcc map means no such key, so hse_value leaves no line, while false is a
    // real value and is written.
    values.rcc = Json{{"use_hse", false}, {"hse_value", nullptr}};
    EXPECT_EQ(edited("", values),
              "[project]\nchip = \"STM32F103C8Tx\"\nentry = \"main.py\"\n\n[rcc]\nuse_hse = false\n");
    // An empty map is not the same as an unset one: it still produces the [rcc] header, whereas
    // unset settings produce no table at all.
    values.rcc = Json::object();
    EXPECT_EQ(edited("", values), "[project]\nchip = \"STM32F103C8Tx\"\nentry = \"main.py\"\n\n[rcc]\n");
}

// Each case pairs a text with the exact result. Apart from the name key, which the edit removes,
// keys and tables the settings don't know must survive. Missing project keys follow the style in
// use: after project.chip the entry is added as project.entry, not under a new header.
TEST(EditKpj, KeepsWhatTheSettingsDoNotChange) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    } cases[] = {
        {"byte-order mark dropped, CRLF to LF",
         "\xef\xbb\xbf# top\r\n[project]\r\nchip = \"STM32F103C8Tx\" # board\r\nentry = \"main.py\"\r\n",
         "# top\n[project]\nchip = \"STM32F103C8Tx\" # board\nentry = \"main.py\"\n"},
        {"single quotes and comments kept, name removed with its line",
         "[project]\nname = \"blink\" # old\nchip = 'STM32F103C8Tx' # the board\n\n# entry below\nentry = "
         "'main.py'\n"
         "buildPath = 'out'\n",
         "[project]\nchip = 'STM32F103C8Tx' # the board\n\n# entry below\nentry = 'main.py'\nbuildPath = "
         "'out'\n"},
        {"hexadecimal jobs kept when equal",
         "[project]\nchip = 'STM32F103C8Tx'\nentry = 'main.py'\n[build]\njobs = 0x10\n",
         "[project]\nchip = 'STM32F103C8Tx'\nentry = 'main.py'\n[build]\njobs = 0x10\n"},
        {"unknown tables and keys kept",
         "[project]\nchip = 'STM32F103C8Tx'\nentry = 'main.py'\nextra = 1\n[tool]\nx = 2\n",
         "[project]\nchip = 'STM32F103C8Tx'\nentry = 'main.py'\nextra = 1\n[tool]\nx = 2\n"},
        {"a name table goes with its lines", "[project.name]\nx = 1\n[tool]\n",
         "[tool]\n[project]\nchip = \"STM32F103C8Tx\"\nentry = \"main.py\"\n"},
        {"dotted project keys", "project.chip = 'old'\n[tool]\n",
         "project.chip = \"STM32F103C8Tx\"\nproject.entry = \"main.py\"\n[tool]\n"},
    };
    for (const auto& c : cases) {
        kpj::KpjSettings values = settings();
        // This case is picked by the start of its name, so renaming it breaks the test. With jobs
        // at 16 the value equals 0x10 and the hexadecimal form is kept; with the default of 0 the
        // edit would rewrite the line.
        if (std::string_view(c.name).starts_with("hexadecimal"))
            values.build.jobs = 16;
        EXPECT_EQ(edited(c.text, values), c.expected) << c.name;
    }
}

// The rule for each build key: if the text has it, it takes the setting's value even when that is
// the default, so debug = false becomes true. If the text lacks it, it is added only when the
// setting differs from the default, and the table itself is created only when some key needs it.
TEST(EditKpj, WritesTheBuildTableOnlyWhenNeeded) {
    struct Case {
        const char* name;
        const char* text;
        // Applied to default build values before the edit, so each case states just its
        // difference. The lambdas capture nothing, which lets them convert to a plain function
        // pointer.
        void (*change)(kpj::Build&);
        const char* expected;
    } cases[] = {
        {"defaults and no table: none made", "[project]\nchip = 'c'\nentry = 'e'\n", [](kpj::Build&) {},
         "[project]\nchip = 'c'\nentry = 'e'\n"},
        {"jobs 4 appends a table with that line", "[project]\nchip = 'c'\nentry = 'e'\n",
         [](kpj::Build& b) { b.jobs = 4; }, "[project]\nchip = 'c'\nentry = 'e'\n\n[build]\njobs = 4\n"},
        {"only optimize present: no default keys added", "[build]\noptimize = \"Os\"\n", [](kpj::Build&) {},
         "[build]\noptimize = \"Os\"\n\n[project]\nchip = \"c\"\nentry = \"e\"\n"},
        {"a present key takes even its default", "[build]\ndebug = false\n", [](kpj::Build&) {},
         "[build]\ndebug = true\n\n[project]\nchip = \"c\"\nentry = \"e\"\n"},
        {"a changed value keeps comment and spacing", "[build]\noptimize   =  'Os'   # level\n",
         [](kpj::Build& b) { b.optimize = "O2"; },
         "[build]\noptimize   =  \"O2\"   # level\n\n[project]\nchip = \"c\"\nentry = \"e\"\n"},
        {"an unchanged camelCase key stays the only spelling", "[build]\nstackSize = 2048\n",
         [](kpj::Build& b) { b.stack_size = 2048; },
         "[build]\nstackSize = 2048\n\n[project]\nchip = \"c\"\nentry = \"e\"\n"},
        {"flag lists", "[build]\nc_flags = [ '-g' ] # kept form\n",
         [](kpj::Build& b) {
             // Equal to the list already in the text, so its inner spaces and single quotes stay.
             // The ld_flags key is absent and not at its default, so it is appended as a new line
             // in the standard form.
             b.c_flags = {"-g"};
             b.ld_flags = {"-lm", "x y"};
         },
         "[build]\nc_flags = [ '-g' ] # kept form\nld_flags = [\"-lm\", \"x y\"]\n\n[project]\nchip = "
         "\"c\"\nentry = \"e\"\n"},
    };
    for (const auto& c : cases) {
        kpj::KpjSettings values = settings("c", "e");
        c.change(values.build);
        EXPECT_EQ(edited(c.text, values), c.expected) << c.name;
    }
}

// Runs every key with a two-word name through each way the text can hold it. An existing spelling
// is kept, and a key found in neither form is added in snake_case.
TEST(EditKpj, ChangesABuildKeyInTheSpellingTheFileUses) {
    struct Key {
        const char* snake_case;
        const char* camel_case;
        // The old values are the defaults and the new ones are not. That matters for the text with
        // neither spelling, where a default value would not be written at all.
        const char* old_value;
        const char* new_value;
        void (*change)(kpj::Build&);
    } keys[] = {
        {"stack_size", "stackSize", "1024", "2048", [](kpj::Build& b) { b.stack_size = 2048; }},
        {"heap_size", "heapSize", "512", "256", [](kpj::Build& b) { b.heap_size = 256; }},
        {"c_flags", "cFlags", "[]", "[\"-O1\"]", [](kpj::Build& b) { b.c_flags = {"-O1"}; }},
        {"ld_flags", "ldFlags", "[]", "[\"-lm\"]", [](kpj::Build& b) { b.ld_flags = {"-lm"}; }},
    };
    // None of the texts has a project table, so each edit also appends this one after a blank
    // line.
    const std::string tail = "\n[project]\nchip = \"c\"\nentry = \"e\"\n";
    for (const auto& key : keys) {
        // Which spelling the file holds before the edit, and the one it must hold after.
        struct Spelling {
            const char* what;
            // Owned strings, since the texts are joined from the key's parts and a plain pointer
            // would outlive the temporary it points into.
            std::string text;
            std::string expected;
        } spellings[] = {
            {"camelCase",
             std::string("[build] # mine\n") + key.camel_case + " = " + key.old_value + " # kept\n",
             std::string("[build] # mine\n") + key.camel_case + " = " + key.new_value + " # kept\n"},
            {"snake_case", std::string("[build]\n") + key.snake_case + " = " + key.old_value + "\n",
             std::string("[build]\n") + key.snake_case + " = " + key.new_value + "\n"},
            {"neither", "[build]\noptimize = 'Os'\n",
             std::string("[build]\noptimize = 'Os'\n") + key.snake_case + " = " + key.new_value + "\n"},
            {"camelCase, dotted", std::string("build.") + key.camel_case + " = " + key.old_value + "\n",
             std::string("build.") + key.camel_case + " = " + key.new_value + "\n"},
        };
        for (const auto& spelling : spellings) {
            SCOPED_TRACE(std::string(key.camel_case) + " written as " + spelling.what);
            kpj::KpjSettings values = settings("c", "e");
            key.change(values.build);
            std::string text = edited(spelling.text, values);
            EXPECT_EQ(text, spelling.expected + tail);
            // The result is still a project file the readers take, with the new value in it.
            auto reread = kpj::parse_kpj(text);
            ASSERT_TRUE(reread.has_value()) << reread.error();
            // Comparing the whole build table shows that the other values are still at their
            // defaults. Had the edit added the second spelling beside the first, the reread above
            // would already have failed with a duplicate field.
            EXPECT_EQ((*reread)["build"].dump(), kpj::build_to_json(values.build).dump());
        }
    }
}

TEST(EditKpj, AppliesTheClockTable) {
    const char* text =
        "[project]\nchip = 'c'\nentry = 'e'\n[rcc]\nuse_hse = true\nsysclk = 8.0e6 # float\ngone = 1\n";
    kpj::KpjSettings values = settings("c", "e");
    EXPECT_EQ(edited(text, values), text) << "no rcc leaves the table alone";
    // Null removes gone and does nothing for missing. New keys are added in the map's order, new_b
    // before new_a, not sorted. The sysclk line is rewritten from 8.0e6 to 8000000.0 although the
    // number is equal, because floats don't count as the same value, but its comment stays. The
    // new_a value is too large for a signed 64-bit integer and is written as a float.
    values.rcc = Json::parse(R"({"gone": null, "sysclk": 8000000.0, "new_b": 2, "new_a": 18446744073709551615,
                                 "use_hse": true, "missing": null})");
    EXPECT_EQ(edited(text, values),
              "[project]\nchip = 'c'\nentry = 'e'\n[rcc]\nuse_hse = true\nsysclk = 8000000.0 # float\n"
              "new_b = 2\nnew_a = 1.8446744073709552e+19\n");

    // An inline table is extended inside its braces. The settings don't mention use_hse and it
    // stays, since leaving a key out is not a request to remove it; that takes an explicit null.
    values.rcc = Json{{"hse", 8}};
    EXPECT_EQ(edited("rcc = { use_hse = true } # inline\n", values),
              "rcc = { use_hse = true, hse = 8 } # inline\n\n[project]\nchip = \"c\"\nentry = \"e\"\n");
    EXPECT_EQ(edited("", settings("c", "e")), "[project]\nchip = \"c\"\nentry = \"e\"\n")
        << "no rcc table made";
}

// Covers text that doesn't parse, a known table name holding something else, and rcc values with
// no written form here: strings, arrays and objects.
TEST(EditKpj, FailsWithoutReturningText) {
    kpj::KpjSettings values = settings();
    struct Case {
        const char* text;
        std::optional<Json> rcc;
        const char* message;
    } cases[] = {
        {"a = \n", std::nullopt, "expected a value"},
        {"project = 'x'\n", std::nullopt, "project should be a table"},
        {"[[project]]\n", std::nullopt, "project should be a table"},
        {"rcc = 5\n", Json::object(), "rcc should be a table"},
        {"build = []\n", std::nullopt, "build should be a table"},
        {"", Json{{"use_hse", "yes"}}, "[rcc] use_hse can't be a string"},
        {"", Json{{"pll", Json::array()}}, "[rcc] pll can't be a array"},
        {"", Json{{"pll", Json::object()}}, "[rcc] pll can't be a table"},
    };
    for (const auto& c : cases) {
        // The settings object is shared by all cases, so rcc is assigned on each pass, and nullopt
        // clears what an earlier case left.
        values.rcc = c.rcc;
        auto result = kpj::edit_kpj(c.text, values);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.message) << c.text;
    }
}

// Equality decides whether an edit keeps the written form. Strings match whatever their quotes,
// integers whatever their base, and arrays element by element, so a shorter array differs. Floats,
// dates and tables compare unequal even when written identically, which means an edit writes them
// anew.
TEST(SameTomlValue, OnlyPlainValuesCompareEqual) {
    auto document =
        korvo_studio_lib::platform::toml::parse("s = 'a'\nt = \"a\"\ni = 0x10\nj = 16\nb = true\nc = true\n"
                                                "f = 1.0\ng = 1.0\nd = 2024-01-01\ne = 2024-01-01\n"
                                                "l = ['a', 1]\nm = [\"a\", 0x1]\nn = ['a']\n"
                                                "x = {}\ny = {}\n");
    ASSERT_TRUE(document.has_value());
    const auto& root = document->root();
    auto same = [&](const char* a, const char* b) {
        // Both lookups are dereferenced unchecked, so a name passed here must be a key in the text
        // above.
        return kpj::same_toml_value(*root.value(a), *root.value(b));
    };
    EXPECT_TRUE(same("s", "t"));
    EXPECT_TRUE(same("i", "j"));
    EXPECT_TRUE(same("b", "c"));
    EXPECT_TRUE(same("l", "m"));
    EXPECT_FALSE(same("l", "n"));
    EXPECT_FALSE(same("f", "g"));
    EXPECT_FALSE(same("d", "e"));
    EXPECT_FALSE(same("x", "y"));
    EXPECT_FALSE(same("i", "f"));
}

// Reads settings from JSON instead of TOML. Unknown build keys are ignored and absent ones take
// their defaults.
TEST(KpjSettingsFromJson, ReadsEitherSpellingOnce) {
    auto read = [](std::string_view text) {
        auto value = json::parse(text);
        EXPECT_TRUE(value.has_value()) << text;
        return kpj::kpj_settings_from_value(*value);
    };
    auto values = read(R"({"chip": "c", "entry": "e", "rcc": {"b": 1, "a": null},
                         "build": {"stack_size": 2048, "heapSize": 8, "cFlags": ["-g"], "other": 1}})");
    ASSERT_TRUE(values.has_value()) << values.error();
    // The map keeps its given order and its null entry, unlike the sorted map from parse_kpj. Both
    // matter to edit_kpj, which adds keys in this order and takes null as a removal.
    EXPECT_EQ(values->rcc->dump(), R"({"b":1,"a":null})");
    EXPECT_EQ(values->build.stack_size, 2048u);
    EXPECT_EQ(values->build.heap_size, 8u);
    EXPECT_EQ(values->build.c_flags, std::vector<std::string>{"-g"});
    EXPECT_EQ(values->build.optimize, "Os");
    // A null rcc reads as unset, the state in which an edit leaves the clock table alone.
    EXPECT_FALSE(read(R"({"chip": "c", "entry": "e", "rcc": null, "build": {}})")->rcc.has_value());
    // An array is accepted as well, with the values given by position instead of by name.
    EXPECT_TRUE(read(R"(["c", "e", null, {}])").has_value());

    // The messages here are fragments to be found in the error, not the full text. A number for
    // jobs must be an integer: 4.0 is refused although it is whole, and null is refused rather
    // than read as the default.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"entry": "e", "build": {}})", "missing field `chip`"},
        {R"({"chip": "c", "entry": "e"})", "missing field `build`"},
        {R"("text")", "expected struct KpjSettings"},
        {R"({"chip": "c", "entry": "e", "rcc": [], "build": {}})", "expected a map"},
        {R"({"chip": "c", "entry": "e", "build": 1})", "expected struct Build"},
        {R"({"chip": "c", "entry": "e", "build": {"stackSize": 1, "stack_size": 2}})",
         "duplicate field `stackSize`"},
        {R"({"chip": "c", "entry": "e", "build": {"jobs": 4.0}})", "expected u32"},
        {R"({"chip": "c", "entry": "e", "build": {"jobs": null}})", "expected u32"},
        {R"({"chip": "c", "entry": "e", "build": {"jobs": 4294967296}})", "invalid value"},
        {R"({"chip": "c", "entry": "e", "build": {"ldFlags": [1]}})", "expected a string"},
    };
    for (const auto& c : cases) {
        auto result = read(c.text);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_THAT(result.error(), HasSubstr(c.message)) << c.text;
    }
}

} // namespace
