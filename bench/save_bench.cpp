// write_file of a 10 KB source, in a folder of its own and in one of 5000 files (each save looks
// through its folder for what dead saves left), and the same look through a 5000-node project as
// opening it does. Aim: the look through a folder of 5000 files adds under 5 ms of processor time
// to a save, and the one through the project under 10 ms to opening it; the flush to disk is most
// of a save's own time.

#include "project/current.h"
#include "project/files.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace project = korvo_studio_lib::project;

namespace {

class Project {
  public:
    // `files` empty files beside main.py, or `folders` folders of 99 files each.
    Project(int files, int folders) {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        root_ = pattern;
        std::ofstream(root_ / "bench.kpj") << "[project]\n";
        std::ofstream(root_ / "main.py") << "pass\n";
        for (int file = 0; file < files; ++file)
            std::ofstream(root_ / ("Source_" + std::to_string(file) + ".py"));
        for (int folder = 0; folder < folders; ++folder) {
            auto directory = root_ / ("module_" + std::to_string(folder));
            std::filesystem::create_directories(directory);
            for (int file = 0; file < 99; ++file)
                std::ofstream(directory / ("Source_" + std::to_string(file) + ".py"));
        }
        current_.project = project::Project{root_, "bench.kpj", "bench", "", "main.py", "build"};
    }
    ~Project() {
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }

    project::Current& current() { return current_; }
    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
    project::Current current_;
};

void save(benchmark::State& state, Project& tree) {
    const std::string content(10 * 1024, 'x');
    for (auto _ : state) {
        auto reply = project::write_file(tree.current(), "main.py", content);
        if (!reply)
            state.SkipWithError(reply.error().c_str());
    }
}

void write_file_alone(benchmark::State& state) {
    Project tree(0, 0);
    save(state, tree);
}
BENCHMARK(write_file_alone)->Unit(benchmark::kMillisecond);

void write_file_beside_5000_files(benchmark::State& state) {
    Project tree(5000, 0);
    save(state, tree);
}
BENCHMARK(write_file_beside_5000_files)->Unit(benchmark::kMillisecond);

void leftovers_below_5000_nodes(benchmark::State& state) {
    Project tree(0, 50);
    for (auto _ : state)
        project::remove_save_leftovers_below(tree.root());
}
BENCHMARK(leftovers_below_5000_nodes)->Unit(benchmark::kMillisecond);

} // namespace
