// The chip table and the clock limits of each line, from ST's datasheets and reference manuals.
// Frequencies in Hz. Everything the stand-in knows about chips lives in this file.

#include "catalog.h"

namespace korvo_standin {

namespace {

// There is no 32: the AHB prescaler of these chips goes from 16 straight to 64. This list and the
// next must stay above line_table, because objects in one source file are constructed in order and
// f1() and f4() copy the lists while that table is being built.
const std::vector<double> ahb_dividers = {1, 2, 4, 8, 16, 64, 128, 256, 512};
// Serves both peripheral buses, APB1 and APB2, which have the same divider choices.
const std::vector<double> apb_dividers = {1, 2, 4, 8, 16};

// Both ends are included: whole_range(2, 16) gives 15 values. A low above high gives an empty
// list. The values are doubles because the limit lists also hold fractions, such as the multiplier
// 6.5.
std::vector<double> whole_range(int low, int high) {
    std::vector<double> values;
    for (int value = low; value <= high; ++value)
        values.push_back(value);
    return values;
}

// Figures every F1 line shares.
ClockLine f1(ClockLine line) {
    // Works on its own copy of the entry and overwrites these members, so a value that an entry
    // sets for one of them is lost. The tree, the crystal range and the PLL limits come from the
    // entry, since the F1 lines differ there.
    line.hsi_hz = 8000000;
    line.lsi_hz = 40000;
    line.max_sysclk = 72000000;
    // Half the highest system clock, so at 72 MHz the APB1 divider has to be at least 2: 72 / 2 =
    // 36 MHz.
    line.max_apb1 = 36000000;
    line.max_apb2 = 72000000;
    line.ahb_div = ahb_dividers;
    line.apb_div = apb_dividers;
    // The position is the number of flash wait states and the value the highest clock it allows:
    // none up to 24 MHz, one up to 48 MHz, two up to 72 MHz. The order therefore matters.
    line.flash_latency = {24000000, 48000000, 72000000};
    return line;
}

// Figures every F4 line shares; a line without over-drive keeps its normal bus maxima there.
ClockLine f4(ClockLine line) {
    // Set here because all F4 lines share one tree id, while F1 entries choose between two. It
    // also decides which members clock_line_json reports.
    line.tree = "f4";
    line.hsi_hz = 16000000;
    line.lsi_hz = 32000;
    line.hse_range = {4000000, 26000000};
    line.ahb_div = ahb_dividers;
    line.apb_div = apb_dividers;
    // The range of the clock after the M divider. An 8 MHz crystal fits with M from 4 to 8: 8 / 4
    // = 2 MHz is inside, while 8 / 3 = 2.67 MHz is too fast and 8 / 9 = 0.89 MHz too slow.
    line.pll_input_range = {950000, 2100000};
    // M and Q accept each whole number between their bounds, so a range is enough for them; P has
    // only four settings and needs a list.
    line.pll_m_range = {2, 63};
    line.pll_q_range = {2, 15};
    // P divides the VCO clock down to the PLL's main output: a VCO at 336 MHz with P = 2 gives 168
    // MHz.
    line.pll_p = {2, 4, 6, 8};
    // Limits the Q output, which is divided from the same VCO: 336 MHz needs Q of at least 7, as
    // 336 / 7 = 48 MHz.
    line.max_pll_q_output = 48000000;
    // Zero, the member's default, marks a line without over-drive. The normal maxima must already
    // be in the entry at this point, as they are copied: STM32F411 gets 50 and 100 MHz, while
    // STM32F446 keeps its own 45 and 90 MHz.
    if (line.overdrive_above == 0) {
        line.max_apb1_overdrive = line.max_apb1;
        line.max_apb2_overdrive = line.max_apb2;
    }
    return line;
}

// Each key is what chips name in their line member, so renaming one means changing the chip table
// as well. F1 and F4 entries give only what differs and pass through their helper; the rest stand
// alone and leave the divider and PLL members empty. In scales, each pair holds a voltage scale
// and the highest system clock it allows: STM32F401 reaches 60 MHz on scale 3 and 84 MHz on scale
// 2. The designators have to follow the order of the members in ClockLine.
const std::vector<ClockLine> line_table = {
    f1({.key = "STM32F103",
        .tree = "f1",
        .hse_range = {4000000, 16000000},
        .pll_input_range = {1000000, 25000000},
        .hse_pre_div = {1, 2},
        .pll_mul = whole_range(2, 16),
        .pll_output_range = {16000000, 72000000}}),
    f1({.key = "STM32F105_F107",
        .tree = "f1_connectivity",
        .hse_range = {3000000, 25000000},
        .pll_input_range = {3000000, 12000000},
        .hse_pre_div = whole_range(1, 16),
        .pll_mul = {4, 5, 6, 7, 8, 9, 6.5},
        .pll_output_range = {18000000, 72000000},
        .pll2 = Pll2Limits{.pre_div = whole_range(1, 16),
                           .mul = {8, 9, 10, 11, 12, 13, 14, 16, 20},
                           .input_range = {3000000, 5000000},
                           .output_range = {40000000, 74000000}}}),
    f4({.key = "STM32F401",
        .max_sysclk = 84000000,
        .max_apb1 = 42000000,
        .max_apb2 = 84000000,
        .flash_latency = {30000000, 60000000, 84000000},
        .pll_n_range = {192, 432},
        .vco_range = {192000000, 432000000},
        .min_pll_output = 24000000,
        .scales = {{3, 60000000}, {2, 84000000}}}),
    f4({.key = "STM32F407_F417",
        .max_sysclk = 168000000,
        .max_apb1 = 42000000,
        .max_apb2 = 84000000,
        .flash_latency = {30000000, 60000000, 90000000, 120000000, 150000000, 168000000},
        .pll_n_range = {50, 432},
        .vco_range = {100000000, 432000000},
        .min_pll_output = 24000000,
        .scales = {{2, 144000000}, {1, 168000000}}}),
    f4({.key = "STM32F411",
        .max_sysclk = 100000000,
        .max_apb1 = 50000000,
        .max_apb2 = 100000000,
        .flash_latency = {30000000, 64000000, 90000000, 100000000},
        .pll_n_range = {50, 432},
        .vco_range = {100000000, 432000000},
        .min_pll_output = 24000000,
        .scales = {{3, 64000000}, {2, 84000000}, {1, 100000000}}}),
    f4({.key = "STM32F429_F439",
        .max_sysclk = 180000000,
        .max_apb1 = 42000000,
        .max_apb2 = 84000000,
        .flash_latency = {30000000, 60000000, 90000000, 120000000, 150000000, 180000000},
        .pll_n_range = {50, 432},
        .vco_range = {100000000, 432000000},
        .min_pll_output = 24000000,
        .overdrive_above = 168000000,
        .max_apb1_overdrive = 45000000,
        .max_apb2_overdrive = 90000000,
        .scales = {{3, 120000000}, {2, 144000000}, {1, 168000000}}}),
    f4({.key = "STM32F446",
        .max_sysclk = 180000000,
        .max_apb1 = 42000000,
        .max_apb2 = 84000000,
        .flash_latency = {30000000, 60000000, 90000000, 120000000, 150000000, 180000000},
        .pll_n_range = {50, 432},
        .vco_range = {100000000, 432000000},
        .min_pll_output = 12500000,
        .overdrive_above = 168000000,
        .max_apb1_overdrive = 45000000,
        .max_apb2_overdrive = 90000000,
        .scales = {{3, 120000000}, {2, 144000000}, {1, 168000000}}}),
    // Families without a clock-tree editor: only the oscillators and maxima.
    {.key = "STM32F0",
     .tree = "f0",
     .hsi_hz = 8000000,
     .lsi_hz = 40000,
     .hse_range = {4000000, 32000000},
     .max_sysclk = 48000000,
     .max_apb1 = 48000000,
     .max_apb2 = 48000000},
    {.key = "STM32G0",
     .tree = "g0",
     .hsi_hz = 16000000,
     .lsi_hz = 32000,
     .hse_range = {4000000, 48000000},
     .max_sysclk = 64000000,
     .max_apb1 = 64000000,
     .max_apb2 = 64000000},
    {.key = "STM32L0",
     .tree = "l0",
     .hsi_hz = 16000000,
     .lsi_hz = 37000,
     .hse_range = {1000000, 25000000},
     .max_sysclk = 32000000,
     .max_apb1 = 32000000,
     .max_apb2 = 32000000},
    {.key = "STM32H7",
     .tree = "h7",
     .hsi_hz = 64000000,
     .lsi_hz = 32000,
     .hse_range = {4000000, 48000000},
     .max_sysclk = 480000000,
     .max_apb1 = 120000000,
     .max_apb2 = 120000000},
};

// name, package, pins, flash KiB, RAM KiB, line, LSE pins, contiguous SRAM KiB (0: all of it)
const std::vector<Chip> chip_table = {
    {"STM32F103C6Tx", "LQFP48", 48, 32, 10, "STM32F103"},
    {"STM32F103C8Tx", "LQFP48", 48, 64, 20, "STM32F103"},
    {"STM32F103CBTx", "LQFP48", 48, 128, 20, "STM32F103"},
    {"STM32F103CBUx", "UFQFPN48", 48, 128, 20, "STM32F103"},
    {"STM32F103T8Ux", "VFQFPN36", 36, 64, 20, "STM32F103", false},
    {"STM32F103R8Tx", "LQFP64", 64, 64, 20, "STM32F103"},
    {"STM32F103RBTx", "LQFP64", 64, 128, 20, "STM32F103"},
    {"STM32F103VBTx", "LQFP100", 100, 128, 20, "STM32F103"},
    {"STM32F103RCTx", "LQFP64", 64, 256, 48, "STM32F103"},
    {"STM32F103RETx", "LQFP64", 64, 512, 64, "STM32F103"},
    {"STM32F103VCTx", "LQFP100", 100, 256, 48, "STM32F103"},
    {"STM32F103VETx", "LQFP100", 100, 512, 64, "STM32F103"},
    {"STM32F103ZETx", "LQFP144", 144, 512, 64, "STM32F103"},
    {"STM32F105R8Tx", "LQFP64", 64, 64, 64, "STM32F105_F107"},
    {"STM32F105RBTx", "LQFP64", 64, 128, 64, "STM32F105_F107"},
    {"STM32F105RCTx", "LQFP64", 64, 256, 64, "STM32F105_F107"},
    {"STM32F105VCTx", "LQFP100", 100, 256, 64, "STM32F105_F107"},
    {"STM32F107RCTx", "LQFP64", 64, 256, 64, "STM32F105_F107"},
    {"STM32F107VCTx", "LQFP100", 100, 256, 64, "STM32F105_F107"},
    {"STM32F401CCUx", "UFQFPN48", 48, 256, 64, "STM32F401"},
    {"STM32F401CEUx", "UFQFPN48", 48, 512, 96, "STM32F401"},
    {"STM32F401RETx", "LQFP64", 64, 512, 96, "STM32F401"},
    {"STM32F401VETx", "LQFP100", 100, 512, 96, "STM32F401"},
    // 192 KiB of RAM of which 64 KiB are core-coupled memory elsewhere in the map.
    {"STM32F407VETx", "LQFP100", 100, 512, 192, "STM32F407_F417", true, 128},
    {"STM32F407VGTx", "LQFP100", 100, 1024, 192, "STM32F407_F417", true, 128},
    {"STM32F407ZGTx", "LQFP144", 144, 1024, 192, "STM32F407_F417", true, 128},
    {"STM32F417VGTx", "LQFP100", 100, 1024, 192, "STM32F407_F417", true, 128},
    {"STM32F411CCUx", "UFQFPN48", 48, 256, 128, "STM32F411"},
    {"STM32F411CEUx", "UFQFPN48", 48, 512, 128, "STM32F411"},
    {"STM32F411RETx", "LQFP64", 64, 512, 128, "STM32F411"},
    {"STM32F429ZGTx", "LQFP144", 144, 1024, 256, "STM32F429_F439", true, 192},
    {"STM32F429ZITx", "LQFP144", 144, 2048, 256, "STM32F429_F439", true, 192},
    {"STM32F439ZITx", "LQFP144", 144, 2048, 256, "STM32F429_F439", true, 192},
    {"STM32F446RCTx", "LQFP64", 64, 256, 128, "STM32F446"},
    {"STM32F446RETx", "LQFP64", 64, 512, 128, "STM32F446"},
    {"STM32F030F4Px", "TSSOP20", 20, 16, 4, "STM32F0", false},
    {"STM32G030F6Px", "TSSOP20", 20, 32, 8, "STM32G0"},
    {"STM32G071RBTx", "LQFP64", 64, 128, 36, "STM32G0"},
    {"STM32L031K6Tx", "LQFP32", 32, 32, 8, "STM32L0"},
    // The 128 KiB DTCM sits at the RAM base; the rest of the 864 KiB lies in other regions.
    {"STM32H743ZITx", "LQFP144", 144, 2048, 864, "STM32H7", true, 128},
};

} // namespace

// The span refers to a table that lives until the program ends, so pointers to its chips stay
// usable. The table is filled during start-up, so don't call this from the initialiser of a global
// in another source file. A chip added there needs a line that equals a key in line_table, and a
// contiguous size if its RAM is split.
std::span<const Chip> chips() {
    return chip_table;
}
// The same lifetime and start-up rule holds here. The keys should stay unique, because find_line
// stops at the first match.
std::span<const ClockLine> clock_lines() {
    return line_table;
}

} // namespace korvo_standin
