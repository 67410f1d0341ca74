// list_files on a project of 5000 nodes: 50 folders of 99 files each, plus the build folder and
// hidden entries that the walk must pass over. Aim: well under 15 ms.

#include "project/current.h"
#include "project/files.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace project = korvo_studio_lib::project;

namespace {

// Builds a temporary project folder, then times repeated listings of it. The constructor fills the
// folder and points a Current at it, the benchmark hands that Current to list_files on every pass,
// and the destructor deletes the folder. Building and deleting fall outside the timed loop.
class ProjectTree {
  public:
    ProjectTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the path may be taken from pattern only after this
        // call.
        if (!::mkdtemp(pattern.data()))
            std::abort();
        root_ = pattern;
        std::ofstream(root_ / "bench.kpj") << "[project]\n";
        for (int folder = 0; folder < 50; ++folder) {
            auto directory = root_ / ("module_" + std::to_string(folder));
            std::filesystem::create_directories(directory / "__pycache__");
            // 50 folders with 99 files give 50 * (1 + 99) = 5000 nodes. Each stream closes at once
            // and leaves an empty file.
            for (int file = 0; file < 99; ++file)
                std::ofstream(directory / ("Source_" + std::to_string(file) + ".py"));
        }
        std::filesystem::create_directories(root_ / "build" / "obj");
        std::filesystem::create_directories(root_ / ".git" / "objects");
        current_.project = project::Project{root_, "bench.kpj", "bench", "", "main.py", "build"};
    }
    ~ProjectTree() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }

    project::Current& current() { return current_; }

  private:
    std::filesystem::path root_;
    project::Current current_;
};

void list_files_5000_nodes(benchmark::State& state) {
    ProjectTree tree;
    for (auto _ : state) {
        auto reply = project::list_files(tree.current());
        if (!reply)
            state.SkipWithError(reply.error().c_str());
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(list_files_5000_nodes)->Unit(benchmark::kMillisecond);

} // namespace
