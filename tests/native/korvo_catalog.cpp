// The stand-in's chip catalog: consistent in itself, shaped the way the program reads it, and
// found the way the chip picker finds chips.

#include "catalog.h"

#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace korvo_standin {
namespace {

namespace platform = korvo_studio_lib::platform;

// Returns the member names as a set, so comparisons ignore the order of the members but notice a
// missing one as well as an extra one.
std::set<std::string> keys_of(const Json& object)
{
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

// Strictly ascending: the values are sorted and no two neighbours are equal, so {1, 2, 2} fails.
// An empty list passes.
bool ascending(const std::vector<double>& values)
{
    return std::is_sorted(values.begin(), values.end()) &&
           std::adjacent_find(values.begin(), values.end()) == values.end();
}

TEST(KorvoCatalog, EveryChipHasALineAndAUniquePartNumber)
{
    std::set<std::string_view> names;
    // Spells out the catalog form, in which a small x stands for the temperature grade.
    // STM32F103C8Tx splits into F, 1, 03, C, 8, T and x, and a P may follow the x.
    const std::regex catalog_name(R"(^STM32[A-Z]\d[0-9A-Z]{2}[A-Z][0-9A-Z][A-Z]xP?$)");
    for (const Chip& chip : chips()) {
        // The insertion reports false when the name is already in the set, which is how a second
        // entry with the same name shows up.
        EXPECT_TRUE(names.insert(chip.name).second) << chip.name << " twice";
        EXPECT_TRUE(std::regex_match(std::string(chip.name), catalog_name)) << chip.name;
        EXPECT_NE(find_line(chip.line), nullptr) << chip.name << " names the line " << chip.line;
        EXPECT_GT(chip.flash_kb, 0) << chip.name;
        // The RAM that can hold the stack is a part of the total, and may be all of it.
        EXPECT_LE(chip.stack_ram_kb(), chip.ram_kb) << chip.name;
        // Compares addresses, not contents. The lookup has to return the very entry in the table,
        // so an earlier entry that also matched this name would be noticed.
        EXPECT_EQ(find_chip(chip.name), &chip) << chip.name;
    }
}

TEST(KorvoCatalog, LimitsAreOrderedTheWayTheClockModelUsesThem)
{
    for (const ClockLine& line : clock_lines()) {
        SCOPED_TRACE(std::string(line.key));
        EXPECT_LE(line.hse_range.low, line.hse_range.high);
        EXPECT_LE(line.max_apb1, line.max_sysclk);
        EXPECT_LE(line.max_apb2, line.max_sysclk);
        // Lines without an editable clock tree have just the limits checked above; the divider
        // lists and PLL ranges below are for F1 and F4.
        if (!line.is_f1() && !line.is_f4())
            continue;
        EXPECT_TRUE(ascending(line.ahb_div));
        // The automatic APB divider takes the first one that fits, so the list must grow.
        EXPECT_TRUE(ascending(line.apb_div));
        // The thresholds must grow because a wait-state count is the position of the first
        // threshold that covers the clock.
        EXPECT_TRUE(ascending(line.flash_latency));
        // The last wait-state threshold covers the fastest clock the line allows.
        EXPECT_GE(line.flash_latency.back(), line.max_sysclk);
        EXPECT_LT(line.pll_input_range.low, line.pll_input_range.high);
        if (line.is_f1()) {
            EXPECT_TRUE(ascending(line.hse_pre_div));
            EXPECT_LE(line.pll_output_range.high, line.max_sysclk);
            // The second PLL exists on the connectivity line and nowhere else among the F1 trees,
            // and the comparison checks both directions.
            EXPECT_EQ(line.pll2.has_value(), line.tree == "f1_connectivity");
        } else {
            EXPECT_TRUE(ascending(line.pll_p));
            for (const Range& range : {line.pll_m_range, line.pll_n_range, line.pll_q_range, line.vco_range})
                EXPECT_LT(range.low, range.high);
            // The initial values the editor derives: /M 8 from 8 MHz, ×N = P × SYSCLK in MHz.
            const double p = 2 * line.max_sysclk >= line.vco_range.low ? 2 : 4;
            EXPECT_GE(p * line.max_sysclk / 1e6, line.pll_n_range.low);
            EXPECT_LE(p * line.max_sysclk / 1e6, line.pll_n_range.high);
            double previous = 0;
            // The scales have to be listed from the slowest to the fastest. Since the comparison
            // starts from 0, a maximum of zero fails as well.
            for (const auto& [scale, maximum] : line.scales) {
                EXPECT_GT(maximum, previous) << "scale " << scale;
                previous = maximum;
            }
            // The fastest scale must reach the point where over-drive takes over or, where
            // overdrive_above is 0, the line's full speed. A line with no scales at all fails too,
            // because the value is then still 0.
            EXPECT_GE(previous, line.overdrive_above ? line.overdrive_above : line.max_sysclk);
        }
    }
}

TEST(KorvoCatalog, FlashWaitStateThresholdsAreTheDatasheetFigures)
{
    // The highest clock, in MHz, for 0, 1, 2, ... wait states; for F4 lines at 2.7 to 3.6 V.
    const std::map<std::string, std::vector<double>> megahertz = {
        {"STM32F103", {24, 48, 72}},
        {"STM32F105_F107", {24, 48, 72}},
        {"STM32F401", {30, 60, 84}},
        {"STM32F407_F417", {30, 60, 90, 120, 150, 168}},
        {"STM32F411", {30, 64, 90, 100}},
        {"STM32F429_F439", {30, 60, 90, 120, 150, 180}},
        {"STM32F446", {30, 60, 90, 120, 150, 180}},
    };
    const Json catalog = catalog_json();
    std::set<std::string> seen;
    for (const ClockLine& line : clock_lines()) {
        if (!line.is_f1() && !line.is_f4())
            continue;
        const std::string key(line.key);
        // An assertion, because the lookup below would throw for a line that is not in the table.
        // It makes whoever adds an F1 or F4 line add its figures here too.
        ASSERT_TRUE(megahertz.contains(key)) << key << " has no figures here";
        std::vector<double> hertz;
        for (double value : megahertz.at(key))
            hertz.push_back(value * 1e6);
        // The table in memory and the JSON made from it are both compared, so a slip in the
        // conversion shows up as well as a wrong figure.
        EXPECT_EQ(line.flash_latency, hertz) << key;
        EXPECT_EQ(catalog["clock"][key]["flash_latency"], Json(hertz)) << key;
        seen.insert(key);
    }
    // The other direction: figures whose line has gone from the catalog leave the count short.
    EXPECT_EQ(seen.size(), megahertz.size());
}

TEST(KorvoCatalog, DividerAndMultiplierTablesAreTheReferenceManualFigures)
{
    using Values = std::vector<double>;
    // Both ends are included, so whole(2, 16) gives the fifteen values from 2 to 16.
    auto whole = [](int low, int high) {
        Values values;
        for (int value = low; value <= high; ++value)
            values.push_back(value);
        return values;
    };
    // HPRE offers no /32 on either family; PPRE1 and PPRE2 stop at /16.
    const Values ahb = {1, 2, 4, 8, 16, 64, 128, 256, 512};
    const Values apb = {1, 2, 4, 8, 16};
    const Values f4_p = {2, 4, 6, 8};
    // The lists are compared in order as well as in content. The 6.5 stands at the end, where the
    // JSON test looks for it.
    const struct {
        const char* key;
        Values hse_pre_div, pll_mul, pll2_pre_div, pll2_mul;
    } f1_lines[] = {
        {"STM32F103", {1, 2}, whole(2, 16), {}, {}},
        {"STM32F105_F107", whole(1, 16), {4, 5, 6, 7, 8, 9, 6.5}, whole(1, 16), {8, 9, 10, 11, 12, 13, 14, 16, 20}},
    };
    std::set<std::string> seen;
    for (const ClockLine& line : clock_lines()) {
        if (!line.is_f1() && !line.is_f4())
            continue;
        const std::string key(line.key);
        SCOPED_TRACE(key);
        EXPECT_EQ(line.ahb_div, ahb);
        EXPECT_EQ(line.apb_div, apb);
        // F4 lines have no row in f1_lines, so they are finished here and must not reach the
        // lookup below.
        if (line.is_f4()) {
            EXPECT_EQ(line.pll_p, f4_p);
            EXPECT_EQ(line.pll_m_range.low, 2);
            EXPECT_EQ(line.pll_m_range.high, 63);
            EXPECT_EQ(line.pll_q_range.low, 2);
            EXPECT_EQ(line.pll_q_range.high, 15);
            seen.insert(key);
            continue;
        }
        auto figures = std::find_if(std::begin(f1_lines), std::end(f1_lines), [&](const auto& f) { return key == f.key; });
        ASSERT_NE(figures, std::end(f1_lines)) << key << " has no figures here";
        EXPECT_EQ(line.hse_pre_div, figures->hse_pre_div);
        EXPECT_EQ(line.pll_mul, figures->pll_mul);
        // A line without a second PLL is compared as an empty list, which is what its row above
        // holds.
        EXPECT_EQ(line.pll2 ? line.pll2->pre_div : Values{}, figures->pll2_pre_div);
        EXPECT_EQ(line.pll2 ? line.pll2->mul : Values{}, figures->pll2_mul);
        seen.insert(key);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"STM32F103", "STM32F105_F107", "STM32F401", "STM32F407_F417", "STM32F411",
                                           "STM32F429_F439", "STM32F446"}));
    // The page offers what the catalog says.
    EXPECT_EQ(catalog_json()["clock"]["STM32F103"]["ahb_div"], Json(ahb));
}

TEST(KorvoCatalog, JsonHasExactlyTheMembersThePageReads)
{
    const Json catalog = catalog_json();
    // The expected sets build on one another: the common members, then those of any editable tree,
    // then those of each kind. A member added to the catalog has to be added to the right set
    // here, since an extra one fails just like a missing one.
    const std::set<std::string> common = {"tree", "hsi_hz", "lsi_hz", "lse_hz", "hse_range", "max_sysclk", "max_apb1", "max_apb2"};
    std::set<std::string> tree_common = common;
    tree_common.insert({"ahb_div", "apb_div", "flash_latency", "pll_input_range"});
    std::set<std::string> f1 = tree_common;
    f1.insert({"hse_pre_div", "pll_mul", "pll_output_range"});
    std::set<std::string> connectivity = f1;
    connectivity.insert("pll2");
    std::set<std::string> f4 = tree_common;
    f4.insert({"pll_m_range", "pll_n_range", "pll_q_range", "vco_range", "pll_p", "min_pll_output", "max_pll_q_output",
               "overdrive_above", "max_apb1_overdrive", "max_apb2_overdrive", "scales"});
    std::set<std::string> trees;
    for (const auto& [key, limits] : catalog["clock"].items()) {
        const std::string tree = limits["tree"];
        trees.insert(tree);
        // Any other tree name is held to the common members, so a line without an editor may not
        // carry PLL or divider data.
        const std::set<std::string>& expected =
            tree == "f1" ? f1 : tree == "f1_connectivity" ? connectivity : tree == "f4" ? f4 : common;
        EXPECT_EQ(keys_of(limits), expected) << key;
        if (tree == "f1_connectivity") {
            EXPECT_EQ(keys_of(limits["pll2"]), (std::set<std::string>{"pre_div", "mul", "input_range", "output_range"}));
        }
        // Frequencies are whole numbers and written as such.
        EXPECT_TRUE(limits["max_sysclk"].is_number_integer()) << key;
    }
    // Families with an editor and at least one without, so the "no clock tree" path is real.
    EXPECT_TRUE(trees.contains("f1") && trees.contains("f1_connectivity") && trees.contains("f4"));
    // The three trees above account for three entries, so a fourth has to be one without an
    // editor.
    EXPECT_GT(trees.size(), 3u);
    // PLLMUL 6.5 on the connectivity line stays a fraction.
    EXPECT_TRUE(catalog["clock"]["STM32F105_F107"]["pll_mul"].back().is_number_float());
    for (const Json& chip : catalog["chips"]) {
        EXPECT_EQ(keys_of(chip), (std::set<std::string>{"name", "package", "flash_kb", "ram_kb", "line", "lse", "pins"}));
        // Every chip must lead to a set of clock limits by its line name.
        EXPECT_TRUE(catalog["clock"].contains(chip["line"].get<std::string>()));
        EXPECT_TRUE(chip["lse"].is_boolean());
    }
}

TEST(KorvoCatalog, FindsChipsByPartNumber)
{
    // The accepted texts show the rules: a temperature digit matches the x, letter case and
    // surrounding blanks do not matter, and a packing suffix such as "tr" may follow. A number
    // that stops before the package letter finds nothing, and neither does one with an unknown
    // ending.
    const struct {
        const char* text;
        const char* found; // nullptr: none
    } cases[] = {
        {"STM32F103C8Tx", "STM32F103C8Tx"},
        {"STM32F103C8T6", "STM32F103C8Tx"},
        {"stm32f103c8t6tr", "STM32F103C8Tx"},
        {"  STM32F407VGT7 ", "STM32F407VGTx"},
        {"STM32F030F4P6", "STM32F030F4Px"},
        {"STM32F103C8", nullptr},
        {"STM32F103C8T6X", nullptr},
        {"STM32F999C8T6", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const Chip* chip = find_chip(c.text);
        if (!c.found)
            EXPECT_EQ(chip, nullptr) << c.text;
        else
            EXPECT_TRUE(chip && chip->name == c.found) << c.text;
    }
}

// The code starts at -1, a value no process can exit with, so a program that never ran cannot be
// mistaken for one that succeeded.
struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the program over pipes with no input and no terminal, and collects both streams separately.
ToolRun run_korvo(std::vector<std::string> args)
{
    platform::ChildCommand command;
    command.program = KORVO_RESOURCE_DIR "/korvo/korvo";
    command.args = std::move(args);
    command.stdin_mode = platform::Stdin::Null;
    auto child = platform::ChildProcess::start(command);
    // The reason for a failed start travels in err, where the tests print it beside an unexpected
    // code.
    if (!child)
        return {-1, "", child.error()};
    platform::UniqueFd out = child->take_stdout();
    platform::UniqueFd err = child->take_stderr();
    auto output = platform::read_both_to_end(out.get(), err.get());
    auto status = child->wait();
    ToolRun run;
    // A process ended by a signal has no exit code and is reported as -1, like a failed wait.
    run.code = status && status->code ? *status->code : -1;
    if (output) {
        run.out = output->out;
        run.err = output->err;
    }
    return run;
}

TEST(KorvoCatalog, ChipsCommandPrintsTheCatalog)
{
    const ToolRun json = run_korvo({"chips", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    // With exceptions turned off, bad output gives a discarded value instead of throwing. It is
    // not an object, so the assertion below fails and prints the text.
    const Json printed = Json::parse(json.out, nullptr, false);
    ASSERT_TRUE(printed.is_object()) << json.out;
    EXPECT_EQ(keys_of(printed), (std::set<std::string>{"version", "chips", "clock"}));
    EXPECT_EQ(printed["version"], "0.0.2");
    // What the program prints must equal the catalog linked into this test, member by member.
    EXPECT_EQ(printed, catalog_json());

    const ToolRun table = run_korvo({"chips"});
    ASSERT_EQ(table.code, 0);
    for (const Chip& chip : chips())
        EXPECT_NE(table.out.find(chip.name), std::string::npos) << chip.name;

    // An unknown option, an option in front of its command, no arguments and an unknown command
    // all end the same way: code 2, the usage on standard error, and nothing on standard output
    // that a caller could take for a result.
    for (const auto& args : std::vector<std::vector<std::string>>{{"chips", "--yaml"}, {"--json", "chips"}, {}, {"flash"}}) {
        const ToolRun bad = run_korvo(args);
        EXPECT_EQ(bad.code, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_TRUE(bad.err.starts_with("usage: korvo")) << bad.err;
    }

    const ToolRun version = run_korvo({"--version"});
    EXPECT_EQ(version.code, 0);
    // The whole output is compared. It comes through a pipe, so the line ends in a bare line feed
    // and not in the CR LF that a terminal makes of it.
    EXPECT_EQ(version.out, "korvo 0.0.2 (development stand-in)\n");
}

} // namespace
} // namespace korvo_standin
