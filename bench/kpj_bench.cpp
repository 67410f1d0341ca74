// Reading a project file with very many [rcc] keys, and the same as a command argument, at
// growing sizes; after the run it prints the time per key at 160 000 keys and at 840 000 (the
// hostile file: about 8.3 MB of keys, under the 8 MiB read bound). Reading must stay linear in the
// number of keys: goal, at most twice the time per key at the larger size (a quadratic insert
// gives about 5, the ratio of the sizes). Below 160 000 keys the tables still fit the caches,
// which makes small sizes look cheaper per key than the size alone explains.

#include "kpj/kpj.h"
#include "platform/json.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace json = korvo_studio_lib::platform::json;

const std::vector<std::int64_t> sizes = {20'000, 40'000, 80'000, 160'000, 840'000};

std::string kpj_text(std::int64_t keys) {
    std::string text = "[project]\nchip = \"STM32F103C8Tx\"\nentry = \"main.py\"\n\n[rcc]\n";
    for (std::int64_t i = 0; i < keys; ++i)
        text += "k" + std::to_string(i) + " = 1\n";
    return text;
}

std::string object_text(std::int64_t keys) {
    std::string text = "{";
    for (std::int64_t i = 0; i < keys; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return text + "}";
}

void parse_kpj_rcc_keys(benchmark::State& state) {
    const std::string text = kpj_text(state.range(0));
    for (auto _ : state) {
        auto parsed = korvo_studio_lib::kpj::parse_kpj(text);
        if (!parsed) {
            state.SkipWithError(parsed.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(parsed->size());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

// A command argument's object (write_kpj's rcc) turned into the order-preserving tree.
void json_object_members(benchmark::State& state) {
    auto value = json::parse(object_text(state.range(0)), json::Positions::Drop);
    if (!value) {
        state.SkipWithError(value.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto tree = json::to_json(*value);
        benchmark::DoNotOptimize(tree.size());
    }
}

void apply_sizes(benchmark::internal::Benchmark* benchmark) {
    for (auto size : sizes)
        benchmark->Arg(size);
    benchmark->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}
BENCHMARK(parse_kpj_rcc_keys)->Apply(apply_sizes);
BENCHMARK(json_object_members)->Apply(apply_sizes);

// Keeps the median time of each benchmark and size for the scaling figures at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    std::map<std::string, std::map<std::int64_t, double>> medians;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
                const std::string& args = run.run_name.args;
                medians[run.run_name.function_name][std::stoll(args)] = run.GetAdjustedRealTime();
            }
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
    for (const auto& [name, times] : reporter.medians) {
        auto small_found = times.find(160'000);
        auto large_found = times.find(840'000);
        if (small_found == times.end() || large_found == times.end())
            continue;
        auto [small_keys, small_time] = *small_found;
        auto [large_keys, large_time] = *large_found;
        double small = small_time / static_cast<double>(small_keys) * 1e6;
        double large = large_time / static_cast<double>(large_keys) * 1e6;
        std::printf("%s: %.1f ns per key at %lld keys, %.1f ns at %lld keys, ratio %.2f (goal: at most 2)\n",
                    name.c_str(), small, static_cast<long long>(small_keys), large,
                    static_cast<long long>(large_keys), large / small);
    }
    return 0;
}
