// Parse + serialize of a generated 1 MiB TOML document, beside toml++ parsing the same text.
// After the run it prints how many times longer ours takes.

#include "platform/toml.h"

#include <benchmark/benchmark.h>

#ifdef KORVO_HAVE_TOMLPLUSPLUS
#include <toml++/toml.h>
#endif

#include <cstdio>
#include <map>
#include <string>

namespace document = korvo_studio_lib::platform::toml;

namespace {

// Something like a large lock file: arrays of tables, sub-tables, inline tables, every scalar
// kind, comments and aligned values. TOML 1.0 only, so that toml++ reads it too.
const std::string& document_text() {
    static const std::string text = [] {
        std::string out = "# generated benchmark document\ntitle = \"bench\"\nversion = 3\n\n";
        for (int i = 0; out.size() < (1u << 20); ++i) {
            std::string n = std::to_string(i);
            out += "[[package]]\n";
            out += "name     = \"package-" + n + "\"\n";
            out += "version  = '1." + std::to_string(i % 17) + "." + std::to_string(i % 5) + "'\n";
            out += "checksum = \"" + std::string(32, static_cast<char>('a' + i % 26)) + "\" # sha\n";
            out += "deps     = [ \"dep-" + n + "\", \"core\", \"util\\tescaped\" ]\n";
            out += "size     = " + std::to_string(i * 7919 % 1000003) + "\n";
            out += "mask     = 0x" + std::to_string(1000 + i % 9000) + "\n";
            out += "ratio    = " + std::to_string(i % 100) + ".25e-1\n";
            out += "enabled  = " + std::string(i % 2 ? "true" : "false") + "\n";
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

// Keeps each benchmark's time per iteration for the ratio at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("document: %zu bytes\n", document_text().size());
    auto ours = reporter.times.find("ours_parse_and_serialize");
    auto theirs = reporter.times.find("tomlplusplus_parse");
    if (ours != reporter.times.end() && theirs != reporter.times.end() && theirs->second > 0)
        std::printf("parse+serialize / toml++ parse: %.2f (goal: at most 1.5)\n",
                    ours->second / theirs->second);
    else
        std::printf("no ratio: toml++ is not installed or a benchmark failed\n");
    return 0;
}
