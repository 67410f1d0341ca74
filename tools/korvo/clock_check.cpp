/*
 * Follows the configured clock signal from its oscillator through the dividers and PLL to SYSCLK,
 * HCLK and the two peripheral buses, and collects every broken limit on the way instead of
 * stopping at the first. check_clocks() runs one Check, which picks a path by chip line; f1() and
 * f4() work out SYSCLK, then hand it to buses() and finally to summarize(), which reads what was
 * stored in the report. NaN is the shared mark for a value that could not be determined:
 * arithmetic carries it along and the limit checks skip it, so one bad setting does not set off a
 * chain of further messages.
 */
#include "clock_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvo_standin {

namespace {

std::string trimmed_number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string result = text;
    while (!result.empty() && result.back() == '0')
        result.pop_back();
    if (!result.empty() && result.back() == '.')
        result.pop_back();
    return result;
}

std::string list_text(const std::vector<double>& values) {
    std::string text;
    for (double value : values) {
        if (!text.empty())
            text += ", ";
        text += trimmed_number(value);
    }
    return text;
}

// Compares exactly, so a setting has to equal a table entry; 2.001 does not pass for 2.
bool contains(const std::vector<double>& values, double value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Dividers and multipliers give whole Hz; a hair below a whole number through rounding still
// counts as that number.
double whole_hz(double hz) {
    // For example 8 MHz / 3 gives 2666666 Hz, while 71999999.9999995 gives 72000000. NaN stays
    // NaN.
    return std::floor(hz + 0.000001);
}

// Holds references to the line, chip and settings, so all three must outlive it. An instance is
// good for one run(), which moves the report out.
class Check {
  public:
    Check(const ClockLine& line, const Chip& chip, const std::map<std::string, RccValue>& rcc)
        : line_(line), chip_(chip), rcc_(rcc) {}

    ClockReport run() {
        // Settings of an unusable kind are reported here, whether or not the chosen path reads
        // them. number() relies on this and returns NaN for them without a second message.
        for (const auto& [key, value] : rcc_)
            if (value.kind == RccValue::Kind::Other)
                problem(key, "rcc." + key + " must be a number or a boolean, not " + value.type_name);
        if (line_.is_f1())
            f1();
        else if (line_.is_f4())
            f4();
        else
            other_family();
        // This applies to all chip lines and does not depend on the clock calculation, so it comes
        // after the family paths.
        if (flag("use_lse") && !chip_.lse)
            problem("use_lse", std::string(chip_.name) + " has no PC14 and PC15 (" +
                                   std::to_string(chip_.pins) +
                                   " pins) for a crystal; the RTC can only run from LSI");
        return std::move(report_);
    }

  private:
    const ClockLine& line_;
    const Chip& chip_;
    const std::map<std::string, RccValue>& rcc_;
    ClockReport report_;

    void problem(const std::string& key, std::string message, Severity severity = Severity::Error) {
        report_.problems.push_back({severity, key, std::move(message)});
    }

    // An absent key, a false value and a value that is not a boolean all count as off.
    bool flag(const std::string& key) const {
        auto found = rcc_.find(key);
        return found != rcc_.end() && found->second.kind == RccValue::Kind::Boolean && found->second.boolean;
    }
    // Asks only whether the key was written, whatever its value. Callers need this to tell a
    // missing setting from a bad one, since both can come back as NaN.
    bool present(const std::string& key) const { return rcc_.contains(key); }

    // The number under key; the default when absent; NaN (reported) when it is something else.
    double number(const std::string& key, double fallback) {
        auto found = rcc_.find(key);
        if (found == rcc_.end())
            return fallback;
        if (found->second.kind == RccValue::Kind::Number)
            return found->second.number;
        if (found->second.kind == RccValue::Kind::Boolean)
            problem(key, "rcc." + key + " must be a number, not a boolean");
        return std::nan("");
    }

    // Returns a value from the options, or NaN after reporting a wrong one: with options 1, 2, 4 a
    // setting of 3 is reported and gives NaN. The fallback is tested against the options too. A
    // NaN fallback passes through silently, so a caller that requires the key must report its
    // absence itself.
    double choice(const std::string& key, double fallback, const std::vector<double>& options,
                  const std::string& name) {
        const double value = number(key, fallback);
        if (!std::isnan(value) && !contains(options, value)) {
            problem(key, name + " must be one of " + list_text(options) + ", it is " + trimmed_number(value));
            return std::nan("");
        }
        return value;
    }

    // Accepts whole numbers with both ends of the range included. Passing NaN as the fallback
    // makes the setting mandatory, because an absent key is then reported here.
    double whole_in(const std::string& key, double fallback, const Range& range, const std::string& name) {
        const double value = number(key, fallback);
        if (std::isnan(value)) {
            // If the key is present, its bad value has already been reported, so only absence
            // needs a message. It has no key to point at and goes to the table as a whole.
            if (!present(key))
                problem("", name + " is not set (rcc." + key + "); it must be " + trimmed_number(range.low) +
                                " to " + trimmed_number(range.high));
            return value;
        }
        if (std::floor(value) != value || value < range.low || value > range.high) {
            problem(key, name + " must be a whole number from " + trimmed_number(range.low) + " to " +
                             trimmed_number(range.high) + ", it is " + trimmed_number(value));
            return std::nan("");
        }
        return value;
    }

    // Both limits are allowed values. A frequency outside them is reported but not changed, so the
    // caller goes on calculating with it.
    void within(const std::string& key, double hz, const Range& range, const std::string& name) {
        if (std::isnan(hz))
            return;
        if (hz < range.low || hz > range.high)
            problem(key, name + " must be between " + format_frequency(range.low) + " and " +
                             format_frequency(range.high) + ", it is " + format_frequency(hz));
    }
    void at_most(const std::string& key, double hz, double maximum, const std::string& name) {
        if (!std::isnan(hz) && hz > maximum)
            problem(key, name + " must be at most " + format_frequency(maximum) + ", it is " +
                             format_frequency(hz));
    }
    void at_least(const std::string& key, double hz, double minimum, const std::string& name) {
        if (!std::isnan(hz) && hz < minimum)
            problem(key, name + " must be at least " + format_frequency(minimum) + ", it is " +
                             format_frequency(hz));
    }

    // Without hse_value the crystal counts as 8 MHz. A value outside the range is reported and
    // still returned, so the later figures show what it leads to.
    double hse() {
        const double hz = number("hse_value", 8000000);
        within("hse_value", hz, line_.hse_range, "HSE");
        return hz;
    }

    // The first APB divider that keeps the bus within its maximum, as the clock editor picks it.
    double auto_divider(double hclk, double maximum) const {
        // Needs a non-empty list in ascending order. With HCLK at 72 MHz and a maximum of 36 MHz,
        // 1 gives too much and 2 fits, so 2 is returned. If none fits, the last divider is
        // returned and buses() reports the bus as too fast.
        for (double divider : line_.apb_div)
            if (std::floor(hclk / divider) <= maximum)
                return divider;
        return line_.apb_div.back();
    }

    // Fills in the four frequencies of the report, so it must run before summarize(). An APB
    // divider from the settings replaces the automatic one even when it is too small; the limit
    // check at the end then reports it, as with HCLK 72 MHz, divider 1 and a maximum of 36 MHz.
    void buses(double sysclk, double max_apb1, double max_apb2) {
        at_most(present("hse_pll_enable") ? "hse_pll_enable" : "", sysclk, line_.max_sysclk, "SYSCLK");
        const double ahb = choice("ahb_div", 1, line_.ahb_div, "The AHB divider");
        const double hclk = whole_hz(sysclk / ahb);
        const double apb1 = choice("apb1_div", std::isnan(hclk) ? 1 : auto_divider(hclk, max_apb1),
                                   line_.apb_div, "The APB1 divider");
        const double apb2 = choice("apb2_div", std::isnan(hclk) ? 1 : auto_divider(hclk, max_apb2),
                                   line_.apb_div, "The APB2 divider");
        report_.sysclk = sysclk;
        report_.hclk = hclk;
        report_.pclk1 = whole_hz(hclk / apb1);
        report_.pclk2 = whole_hz(hclk / apb2);
        at_most("apb1_div", report_.pclk1, max_apb1, "PCLK1");
        at_most("apb2_div", report_.pclk2, max_apb2, "PCLK2");
    }

    // The index of the first table entry that reaches hz is the number of wait states: with
    // entries 24, 48 and 72 MHz, 56 MHz gives 2. A frequency above all entries, or NaN, gets the
    // last index.
    std::size_t latency(double hz) const {
        for (std::size_t index = 0; index < line_.flash_latency.size(); ++index)
            if (line_.flash_latency[index] >= hz)
                return index;
        return line_.flash_latency.empty() ? 0 : line_.flash_latency.size() - 1;
    }

    void summarize(const std::string& extra) {
        report_.summary = "SYSCLK " + format_frequency(report_.sysclk) + " from " + report_.source +
                          ", HCLK " + format_frequency(report_.hclk) + ", PCLK1 " +
                          format_frequency(report_.pclk1) + ", PCLK2 " + format_frequency(report_.pclk2) +
                          extra;
    }

    // Without the PLL, SYSCLK is HSI or HSE directly and the PLL settings are not checked. With
    // it, an 8 MHz HSE and the defaults of 1 and 9 give 8 / 1 × 9 = 72 MHz.
    void f1() {
        const bool use_hse = flag("use_hse");
        const bool pll = flag("hse_pll_enable");
        const double hse_hz = use_hse ? hse() : std::nan("");
        double sysclk = line_.hsi_hz;
        report_.source = "HSI";
        if (pll) {
            // HSI reaches the PLL through a fixed halving; hse_pre_div and the PLL2 settings are
            // read only when HSE is used.
            double input = line_.hsi_hz / 2;
            std::string via = "HSI/2";
            if (use_hse) {
                double prediv_input = hse_hz;
                via = "HSE";
                // Setting either PLL2 key puts PLL2 in the path, and the other key takes its
                // default. HSE 25 MHz with dividers 5 and 5 and multipliers 8 and 9 runs 25 / 5 ×
                // 8 = 40 MHz, then 40 / 5 × 9 = 72 MHz.
                const bool pll2 = line_.pll2 && (present("pll2_mul") || present("pll2_pre_div"));
                if (pll2) {
                    const double pre = choice("pll2_pre_div", 1, line_.pll2->pre_div, "PREDIV2");
                    const double pll2_input = whole_hz(hse_hz / pre);
                    within("pll2_pre_div", pll2_input, line_.pll2->input_range, "The PLL2 input");
                    const double mul = choice("pll2_mul", 8, line_.pll2->mul, "PLL2MUL");
                    prediv_input = whole_hz(pll2_input * mul);
                    within("pll2_mul", prediv_input, line_.pll2->output_range, "PLL2CLK");
                    via = "PLL2";
                }
                const double pre =
                    choice("hse_pre_div", 1, line_.hse_pre_div, line_.pll2 ? "PREDIV1" : "PREDIV");
                input = whole_hz(prediv_input / pre);
            }
            within("hse_pre_div", input, line_.pll_input_range, "The PLL input");
            const double mul = choice("hse_pll_mul", 9, line_.pll_mul, "PLLMUL");
            sysclk = whole_hz(input * mul);
            within("hse_pll_mul", sysclk, line_.pll_output_range, "PLLCLK");
            report_.source = "the PLL (" + via + ")";
        } else if (use_hse) {
            sysclk = hse_hz;
            report_.source = "HSE";
        }
        buses(sysclk, line_.max_apb1, line_.max_apb2);
        summarize(", " + std::to_string(latency(report_.sysclk)) + " flash wait states");
    }

    // With HSE 8 MHz, /M 8, ×N 336 and /P 2, the PLL input is 1 MHz, the VCO 336 MHz and SYSCLK
    // 168 MHz. /M, ×N and /P have no defaults once the PLL is on.
    void f4() {
        const bool use_hse = flag("use_hse");
        const bool pll = flag("hse_pll_enable");
        const double hse_hz = use_hse ? hse() : std::nan("");
        double sysclk = use_hse ? hse_hz : line_.hsi_hz;
        report_.source = use_hse ? "HSE" : "HSI";
        if (pll) {
            const double source = use_hse ? hse_hz : line_.hsi_hz;
            const double m = whole_in("pll_m", std::nan(""), line_.pll_m_range, "/M");
            const double input = source / m; // not rounded: /M may give a fraction of a Hz
            within("pll_m", input, line_.pll_input_range, "The PLL input (/M output)");
            const double n = whole_in("pll_n", std::nan(""), line_.pll_n_range, "×N");
            const double vco = whole_hz(input * n);
            within("pll_n", vco, line_.vco_range, "The VCO");
            const double p = choice("pll_p", std::nan(""), line_.pll_p, "/P");
            if (!present("pll_p"))
                problem("", "/P is not set (rcc.pll_p); it must be one of " + list_text(line_.pll_p));
            sysclk = whole_hz(vco / p);
            at_least("pll_p", sysclk, line_.min_pll_output, "PLLCLK");
            // When pll_q is absent, the smallest divider that brings the output down to 48 MHz is
            // used: for a 336 MHz VCO, 6 gives 56 MHz and 7 gives 48 MHz, so 7. If none does, or
            // the VCO is unknown, the top of the range stands.
            double q_default = line_.pll_q_range.high;
            for (double q = line_.pll_q_range.low; q <= line_.pll_q_range.high; ++q)
                if (!std::isnan(vco) && vco / q <= 48000000) {
                    q_default = q;
                    break;
                }
            const double q = whole_in("pll_q", q_default, line_.pll_q_range, "/Q");
            at_most("pll_q", whole_hz(vco / q), line_.max_pll_q_output, "PLL48CK");
            report_.source = std::string("the PLL (") + (use_hse ? "HSE" : "HSI") + ")";
        }
        // Has to be settled before buses(), because it selects the APB limits. A threshold of zero
        // means the line has no over-drive, and an unknown SYSCLK leaves it off.
        const bool overdrive = line_.overdrive_above > 0 && sysclk > line_.overdrive_above;
        buses(sysclk, overdrive ? line_.max_apb1_overdrive : line_.max_apb1,
              overdrive ? line_.max_apb2_overdrive : line_.max_apb2);
        // The first scale whose maximum reaches SYSCLK wins, so the order of the table matters.
        // Above all maxima, or with SYSCLK unknown, the last scale is kept.
        int scale = line_.scales.empty() ? 1 : line_.scales.back().first;
        for (const auto& [number, maximum] : line_.scales)
            if (maximum >= sysclk) {
                scale = number;
                break;
            }
        summarize(", " + std::to_string(latency(report_.hclk)) + " flash wait states, voltage scale " +
                  std::to_string(scale) + (overdrive ? ", over-drive on" : ""));
    }

    // Nothing is calculated here: all four clocks are reported at the HSI frequency, and any
    // setting at all brings one warning, not an error.
    void other_family() {
        report_.sysclk = report_.hclk = report_.pclk1 = report_.pclk2 = line_.hsi_hz;
        report_.source = "HSI";
        if (!rcc_.empty())
            problem("",
                    "the stand-in does not check the clock settings of " + std::string(line_.key) +
                        " chips; the firmware keeps the reset clocks",
                    Severity::Warning);
        summarize("");
    }
};

} // namespace

// NaN and infinity become a dash, which is how an undetermined clock appears in the summary. Below
// 1 MHz the unit is kHz, so 500 Hz reads "0.5 kHz".
std::string format_frequency(double hz) {
    if (!std::isfinite(hz))
        return "—";
    if (hz >= 1000000)
        return trimmed_number(hz / 1000000) + " MHz";
    return trimmed_number(hz / 1000) + " kHz";
}

ClockReport check_clocks(const ClockLine& line, const Chip& chip,
                         const std::map<std::string, RccValue>& rcc) {
    return Check(line, chip, rcc).run();
}

} // namespace korvo_standin
