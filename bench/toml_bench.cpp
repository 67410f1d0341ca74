// Parse + serialize of a generated 1 MiB TOML document, beside toml++ parsing the same text; after
// the run it prints how many times longer ours takes. Also edit_kpj on a typical project file.

#include "kpj/kpj.h"
#include "platform/toml.h"

#include <benchmark/benchmark.h>

// toml++ from its Debian package, compiled in here so the build needs nothing beyond the header.
#if __has_include(<toml++/toml.h>)
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#endif
#include <toml++/toml.h>
// Times a parse and serialize of a generated document, toml++ parsing the same text when its
// header is found, and edit_kpj on a small project file. The generated text is built once and
// shared by both parsers. main runs the benchmarks through a reporter that prints the usual table
// and also keeps times by function name, then looks up two of those names to print their ratio.
// Without the header the toml++ benchmark is not compiled and a message replaces the ratio.
#define KORVO_HAVE_TOMLPLUSPLUS 1
#endif

#include <cstdio>
#include <map>
#include <string>

#include <unistd.h>

namespace document = korvo_studio_lib::platform::toml;

namespace {

// Something like a large lock file: arrays of tables, sub-tables, inline tables, every scalar
// kind, comments and aligned values. TOML 1.0 only, so that toml++ reads it too.
const std::string& document_text() {
    // The lambda runs on the first call only. The benchmarks fetch the text before their loops, so
    // generating it is not timed.
    static const std::string text = [] {
        std::string out = "# generated benchmark document\ntitle = \"bench\"\nversion = 3\n\n";
        // The size is tested between packages, so the text ends with a whole package and may run
        // slightly past 1048576 bytes.
        for (int i = 0; out.size() < (1u << 20); ++i) {
            std::string n = std::to_string(i);
            out += "[[package]]\n";
            out += "name     = \"package-" + n + "\"\n";
            // For i = 20 this gives '1.3.0', since 20 % 17 is 3 and 20 % 5 is 0.
            out += "version  = '1." + std::to_string(i % 17) + "." + std::to_string(i % 5) + "'\n";
            out += "checksum = \"" + std::string(32, static_cast<char>('a' + i % 26)) + "\" # sha\n";
            // The doubled backslash leaves \t in the document, so the parser has an escape to
            // decode.
            out += "deps     = [ \"dep-" + n + "\", \"core\", \"util\\tescaped\" ]\n";
            // For i = 200 the product 1583800 leaves 583797. The document fills up long before the
            // product could overflow an int.
            out += "size     = " + std::to_string(i * 7919 % 1000003) + "\n";
            // The decimal digits are read as hexadecimal: 0x1000 means 4096.
            out += "mask     = 0x" + std::to_string(1000 + i % 9000) + "\n";
            // For i = 7 this is 7.25e-1, which is 0.725.
            out += "ratio    = " + std::to_string(i % 100) + ".25e-1\n";
            out += "enabled  = " + std::string(i % 2 ? "true" : "false") + "\n";
            // Days run from 10 to 27, so they have two digits and exist in January.
            out += "released = 2024-01-" + std::to_string(10 + i % 18) + "T03:04:05Z\n";
            out += "\n[package.meta]\n";
            out += "tags   = { kind = \"lib\", level = " + std::to_string(i % 4) + ", nested.deep = true }\n";
            out += "matrix = [[1, 2], [3, 4]]\n";
            out += "notes  = \"\"\"\nmulti-line\ntext " + n + "\n\"\"\"\n\n";
        }
        return out;
    }();
    return text;
}

void ours_parse_and_serialize(benchmark::State& state) {
    const std::string& text = document_text();
    for (auto _ : state) {
        auto parsed = document::parse(text);
        if (!parsed) {
            state.SkipWithError(parsed.error().message.c_str());
            return;
        }
        std::string out = document::serialize(*parsed);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ours_parse_and_serialize)->Unit(benchmark::kMillisecond);

#ifdef KORVO_HAVE_TOMLPLUSPLUS
void tomlplusplus_parse(benchmark::State& state) {
    const std::string& text = document_text();
    for (auto _ : state) {
        // toml++ reports a syntax error by throwing, while our parser returns it.
        try {
            auto table = toml::parse(text);
            benchmark::DoNotOptimize(table.size());
        } catch (const toml::parse_error& error) {
            state.SkipWithError(std::string(error.description()).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(tomlplusplus_parse)->Unit(benchmark::kMillisecond);
#endif

// A project file as people keep them: comments, an rcc table, a build table; the edit changes
// the chip, two clock keys and the jobs, and removes one clock key.
void edit_kpj_typical_project_file(benchmark::State& state) {
    const std::string text = "# Blink the user LED\n"
                             "[project]\n"
                             "chip = \"STM32F103C8Tx\" # Blue Pill\n"
                             "entry = \"main.py\"\n"
                             "buildPath = \"build\"\n"
                             "\n"
                             "[rcc]\n"
                             "use_hse = true\n"
                             "hse_value = 8_000_000\n"
                             "sysclk = 72000000\n"
                             "hclk = 72000000\n"
                             "pclk1 = 36000000 # APB1 at most 36 MHz\n"
                             "pclk2 = 72000000\n"
                             "pll_mul = 9\n"
                             "usb_prescaler = 1.5\n"
                             "\n"
                             "[build]\n"
                             "optimize = \"Os\"\n"
                             "debug = true\n"
                             "jobs = 0\n"
                             "c_flags = [\"-Wall\", \"-Wextra\"]\n";
    // The entry and the C flags repeat what the text already has; the chip, the jobs and the rcc
    // values differ from it.
    korvo_studio_lib::kpj::KpjSettings settings;
    settings.chip = "STM32F103RBTx";
    settings.entry = "main.py";
    // The new numbers agree with the text's 8 MHz hse_value: 8000000 * 6 = 48000000, where the
    // text has 8000000 * 9 = 72000000. The null asks for usb_prescaler to be removed.
    settings.rcc = korvo_studio_lib::kpj::Json{
        {"sysclk", 48000000}, {"hclk", 48000000}, {"pll_mul", 6}, {"usb_prescaler", nullptr}};
    settings.build.jobs = 4;
    settings.build.c_flags = {"-Wall", "-Wextra"};
    for (auto _ : state) {
        auto edited = korvo_studio_lib::kpj::edit_kpj(text, settings);
        if (!edited) {
            state.SkipWithError(edited.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(edited->data());
    }
}
BENCHMARK(edit_kpj_typical_project_file)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the ratio at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    // Colour is used only on a terminal, so redirected output holds no escape codes.
    RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    // Values are in each benchmark's own unit. The two that are divided must therefore keep the
    // same one, milliseconds.
    std::map<std::string, double> times;

    // Aggregates such as the mean and failed runs are left out. With repetitions the last one
    // overwrites those before it.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    // Initialize removes the flags it knows from argv, so whatever remains for the next check is a
    // mistake.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("document: %zu bytes\n", document_text().size());
    auto ours = reporter.times.find("ours_parse_and_serialize");
    auto theirs = reporter.times.find("tomlplusplus_parse");
    // An absent name means that benchmark did not run or failed. Times of 12 ms and 8 ms would
    // print 1.50.
    if (ours != reporter.times.end() && theirs != reporter.times.end() && theirs->second > 0)
        std::printf("parse+serialize / toml++ parse: %.2f (goal: at most 1.5)\n",
                    ours->second / theirs->second);
    else
        std::printf("no ratio: it needs both benchmarks, toml++ installed and no filter leaving one out\n");
    // Missing the goal does not change the exit status; the ratio is only printed.
    return 0;
}
