#pragma once

// Checks a project's [rcc] settings against the limits of its chip line, the way the chip's
// reference manual constrains them, and works out the resulting bus clocks.

#include "catalog.h"
#include "project_file.h"

#include <string>
#include <vector>

namespace korvo_standin {

struct ClockProblem {
    Severity severity = Severity::Error;
    std::string key = {}; // the rcc key to point at; empty for the table as a whole
    std::string message = {};
};

struct ClockReport {
    std::vector<ClockProblem> problems = {};
    double sysclk = 0;
    double hclk = 0;
    double pclk1 = 0;
    double pclk2 = 0;
    std::string source = {};  // "HSI", "HSE", "PLL"
    std::string summary = {}; // one line for the build output
};

ClockReport check_clocks(const ClockLine& line, const Chip& chip, const std::map<std::string, RccValue>& rcc);

// 72000000 -> "72 MHz", 32768 -> "32.768 kHz", like the clock-tree editor writes them.
std::string format_frequency(double hz);

} // namespace korvo_standin
