#pragma once

// The chips the stand-in knows and the clock limits of each chip line, as `korvo chips` reports
// them and as the build checks a project's clock settings against them.

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo_standin {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view version = "0.0.2";

struct Range {
    double low = 0;
    double high = 0;
};

struct Pll2Limits {
    std::vector<double> pre_div = {};
    std::vector<double> mul = {};
    Range input_range = {};
    Range output_range = {};
};

// The limits of one chip line. Which members are reported depends on the tree id: the f1 trees
// and the f4 tree have their own PLL members; a line of any other family reports only the
// oscillators and maxima.
struct ClockLine {
    std::string_view key = {};
    std::string_view tree = {};
    double hsi_hz = 0;
    double lsi_hz = 0;
    double lse_hz = 32768;
    Range hse_range = {};
    double max_sysclk = 0;
    double max_apb1 = 0;
    double max_apb2 = 0;
    std::vector<double> ahb_div = {};
    std::vector<double> apb_div = {};
    std::vector<double> flash_latency = {};
    Range pll_input_range = {};
    // f1 and f1_connectivity
    std::vector<double> hse_pre_div = {};
    std::vector<double> pll_mul = {};
    Range pll_output_range = {};
    std::optional<Pll2Limits> pll2 = {};
    // f4
    Range pll_m_range = {};
    Range pll_n_range = {};
    Range pll_q_range = {};
    Range vco_range = {};
    std::vector<double> pll_p = {};
    double min_pll_output = 0;
    double max_pll_q_output = 0;
    double overdrive_above = 0;
    double max_apb1_overdrive = 0;
    double max_apb2_overdrive = 0;
    std::vector<std::pair<int, double>> scales = {};

    bool is_f1() const { return tree == "f1" || tree == "f1_connectivity"; }
    bool is_f4() const { return tree == "f4"; }
};

struct Chip {
    std::string_view name = {};
    std::string_view package = {};
    int pins = 0;
    int flash_kb = 0;
    int ram_kb = 0;
    std::string_view line = {};
    bool lse = true;
    // The SRAM that starts at the RAM base without a gap, where the stack goes; 0 means all of it.
    int contiguous_ram_kb = 0;

    int stack_ram_kb() const { return contiguous_ram_kb ? contiguous_ram_kb : ram_kb; }
};

inline constexpr std::uint32_t flash_base = 0x08000000;
inline constexpr std::uint32_t ram_base = 0x20000000;

std::span<const Chip> chips();
std::span<const ClockLine> clock_lines();

const ClockLine* find_line(std::string_view key);

// Finds a chip the way the program's chip picker does: a full part number such as
// STM32F103C8T6 or stm32f103c8t6tr finds STM32F103C8Tx; any other text must equal a name apart
// from letter case.
const Chip* find_chip(std::string_view text);

Json clock_line_json(const ClockLine& line);
Json catalog_json();
// The readable table `korvo chips` prints.
std::string catalog_table();

} // namespace korvo_standin
