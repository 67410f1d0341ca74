/*
 * Looks up chips and clock limits in the static tables and renders them as JSON or as a text
 * table. A chip names its line by a string, and find_line turns that into the limits; the JSON
 * keeps the same link by using the line's key as the member name. The lookups return pointers into
 * the tables, or null when nothing matches.
 */
#include "catalog.h"

#include <cmath>
#include <cstdio>
#include <regex>

namespace korvo_standin {

namespace {

// Whole numbers are written as JSON integers, so 72000000 never reads as 7.2e7.
Json number(double value) {
    // Below 9.0e15 a double holds whole numbers exactly, so the cast loses nothing. A multiplier
    // such as 6.5 fails the first test and stays a fraction.
    if (std::floor(value) == value && std::fabs(value) < 9.0e15)
        return static_cast<std::int64_t>(value);
    return value;
}

Json numbers(const std::vector<double>& values) {
    Json list = Json::array();
    for (double value : values)
        list.push_back(number(value));
    return list;
}

Json range(const Range& range) {
    return Json::array({number(range.low), number(range.high)});
}

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return result;
}

// Returns a view into the caller's text, which must stay alive while it is used. Blank text gives
// an empty view.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

// The key must match exactly, including letter case.
const ClockLine* find_line(std::string_view key) {
    for (const ClockLine& line : clock_lines())
        if (line.key == key)
            return &line;
    return nullptr;
}

const Chip* find_chip(std::string_view text) {
    // Static, so the expression is compiled once, on the first call.
    static const std::regex part_number(
        R"(^(STM32[A-Z]\d[0-9A-Z]{2}[A-Z][0-9A-Z])([A-Z])[0-9X](P)?(?:TR)?$)");
    std::string key = upper(trim(text));
    std::smatch match;
    // Replaces the digit before the end by X and drops a TR suffix: "stm32f103c8t6tr" becomes
    // STM32F103C8 + T + X. An optional P after the digit is kept; when absent, its group adds an
    // empty string.
    if (std::regex_match(key, match, part_number))
        key = match[1].str() + match[2].str() + "X" + match[3].str();
    // Table names end in a lower-case x, so they are upper-cased too before comparing.
    for (const Chip& chip : chips())
        if (upper(chip.name) == key)
            return &chip;
    return nullptr;
}

// Json keeps insertion order, so the order of these assignments is the order in the output.
Json clock_line_json(const ClockLine& line) {
    Json limits = Json::object();
    limits["tree"] = line.tree;
    limits["hsi_hz"] = number(line.hsi_hz);
    limits["lsi_hz"] = number(line.lsi_hz);
    limits["lse_hz"] = number(line.lse_hz);
    limits["hse_range"] = range(line.hse_range);
    limits["max_sysclk"] = number(line.max_sysclk);
    limits["max_apb1"] = number(line.max_apb1);
    limits["max_apb2"] = number(line.max_apb2);
    if (!line.is_f1() && !line.is_f4())
        return limits;
    limits["ahb_div"] = numbers(line.ahb_div);
    limits["apb_div"] = numbers(line.apb_div);
    limits["flash_latency"] = numbers(line.flash_latency);
    limits["pll_input_range"] = range(line.pll_input_range);
    if (line.is_f1()) {
        limits["hse_pre_div"] = numbers(line.hse_pre_div);
        limits["pll_mul"] = numbers(line.pll_mul);
        limits["pll_output_range"] = range(line.pll_output_range);
        // Left out entirely, rather than written as null, for a line without a second PLL.
        if (line.pll2)
            limits["pll2"] = {{"pre_div", numbers(line.pll2->pre_div)},
                              {"mul", numbers(line.pll2->mul)},
                              {"input_range", range(line.pll2->input_range)},
                              {"output_range", range(line.pll2->output_range)}};
        return limits;
    }
    // Only the f4 tree gets this far; the others have returned above.
    limits["pll_m_range"] = range(line.pll_m_range);
    limits["pll_n_range"] = range(line.pll_n_range);
    limits["pll_q_range"] = range(line.pll_q_range);
    limits["vco_range"] = range(line.vco_range);
    limits["pll_p"] = numbers(line.pll_p);
    limits["min_pll_output"] = number(line.min_pll_output);
    limits["max_pll_q_output"] = number(line.max_pll_q_output);
    limits["overdrive_above"] = number(line.overdrive_above);
    limits["max_apb1_overdrive"] = number(line.max_apb1_overdrive);
    limits["max_apb2_overdrive"] = number(line.max_apb2_overdrive);
    // Each entry is a pair of scale number and highest frequency, such as [3, 60000000].
    Json scales = Json::array();
    for (const auto& [scale, maximum] : line.scales)
        scales.push_back(Json::array({scale, number(maximum)}));
    limits["scales"] = scales;
    return limits;
}

Json catalog_json() {
    Json list = Json::array();
    for (const Chip& chip : chips())
        list.push_back({{"name", chip.name},
                        {"package", chip.package},
                        {"flash_kb", chip.flash_kb},
                        {"ram_kb", chip.ram_kb},
                        {"line", chip.line},
                        {"lse", chip.lse},
                        {"pins", chip.pins}});
    Json clock = Json::object();
    // The key matches the "line" member of the chips above, so a reader can go from a chip to its
    // limits.
    for (const ClockLine& line : clock_lines())
        clock[std::string(line.key)] = clock_line_json(line);
    return {{"version", version}, {"chips", list}, {"clock", clock}};
}

std::string catalog_table() {
    std::string table;
    char row[160];
    std::snprintf(row, sizeof row, "%-15s %-9s %5s %9s %7s  %-15s %s\n", "CHIP", "PACKAGE", "PINS", "FLASH",
                  "RAM", "LINE", "CLOCK TREE");
    table += row;
    for (const Chip& chip : chips()) {
        const ClockLine* line = find_line(chip.line);
        // The views carry no promise of a terminating zero, so each is passed with its length as
        // precision. A chip whose line is not found shows "?" as its clock tree.
        std::snprintf(row, sizeof row, "%-15.*s %-9.*s %5d %6d KB %4d KB  %-15.*s %.*s\n",
                      static_cast<int>(chip.name.size()), chip.name.data(),
                      static_cast<int>(chip.package.size()), chip.package.data(), chip.pins, chip.flash_kb,
                      chip.ram_kb, static_cast<int>(chip.line.size()), chip.line.data(),
                      line ? static_cast<int>(line->tree.size()) : 1, line ? line->tree.data() : "?");
        table += row;
    }
    return table;
}

} // namespace korvo_standin
