/*
 * Runs one project build from the project file to a hex image, sending its progress as text
 * through the request's write callback. The project file is checked first, then the entry module
 * and its imports are loaded on one thread and analysed on several, and the sizes are estimated
 * from syntax node and global counts. The image depends on the chip alone, not on the program's
 * code. Shared counters collect errors and warnings along the way; errors stop the build before
 * linking, and the image is written only once all checks have passed.
 */
#include "build.h"

#include "analyzer.h"
#include "catalog.h"
#include "clock_check.h"
#include "intel_hex.h"
#include "project_check.h"

#include "platform/files.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace korvo_standin {

namespace fs = std::filesystem;
namespace platform = korvo_studio_lib::platform;

namespace {

// State of a single run. The counters start at zero and are not reset, so a second run() on the
// same object would add to the first one's errors and globals.
class Build {
  public:
    explicit Build(const BuildRequest& request) : request_(request) {}

    // Answers the exit status: 0 once the image is written, otherwise 1 after a line that tells
    // why.
    int run() {
        line(build_banner());
        if (!request_.kpj_name.ends_with(".kpj")) {
            line("korvo: " + request_.kpj_name + " is not a project file (NAME.kpj)");
            return 1;
        }
        // "./NAME.kpj" names the same project: its output is NAME.hex.
        const std::string file_name = fs::path(request_.kpj_name).filename().string();
        // The suffix check above guarantees at least four characters, so the subtraction can't
        // wrap: "blink.kpj" has 9 and keeps the first 5, "blink".
        const std::string name = file_name.substr(0, file_name.size() - 4);
        auto text = platform::read_text_file(request_.directory / request_.kpj_name);
        if (!text) {
            line("korvo: can't read " + request_.kpj_name + ": " + text.error());
            return 1;
        }
        kpj_text_ = *text;
        const ProjectCheck check = check_project(kpj_text_, request_.directory);
        // A reference into check, which therefore has to live as long as project is used.
        const ProjectFile& project = check.read.project;
        // May be null; it is tested before the chip line and again before linking, and
        // dereferenced freely only after that.
        const Chip* chip = check.chip;

        if (request_.toolchain)
            line("Toolchain: " + *request_.toolchain + " (the stand-in does not run the cross compiler)");
        else
            line("Toolchain: none given (KORVO_TOOLCHAIN is not set; the stand-in needs none)");
        if (chip)
            line("Chip: " + std::string(chip->name) + " (" + std::string(chip->package) + ", " +
                 std::to_string(chip->flash_kb) + " KB flash, " + std::to_string(chip->ram_kb) +
                 " KB RAM, line " + std::string(chip->line) + ")");
        // Errors found here are counted but don't end the run yet, so the modules' diagnostics
        // still come out in the same build.
        report_all(request_.kpj_name, kpj_text_, check.diagnostics);
        if (check.line)
            line("Clocks: " + check.clocks.summary);
        if (check.read.parsed)
            line(std::string("Options: -") + project.build.optimize + (project.build.debug ? " -g" : "") +
                 ", stack " + std::to_string(project.build.stack_size) + " bytes, heap " +
                 std::to_string(project.build.heap_size) + " bytes" +
                 (project.build.c_flags.empty()
                      ? ""
                      : ", " + count(static_cast<int>(project.build.c_flags.size()), "C flag")) +
                 (project.build.ld_flags.empty()
                      ? ""
                      : ", " + count(static_cast<int>(project.build.ld_flags.size()), "linker flag")));
        pause();

        // Module paths are relative to the project directory. An unreadable file becomes nullopt,
        // which the program treats as a missing module.
        Program program([this](const std::string& path) -> std::optional<std::string> {
            auto source = platform::read_text_file(request_.directory / path);
            if (!source)
                return std::nullopt;
            return *source;
        });
        // Stays empty when the entry is not usable; compile() then does nothing and answers 0
        // nodes. Loading the whole closure here, on one thread, is what lets the workers call
        // analyze() concurrently.
        std::vector<std::string> modules;
        if (check.entry_ok)
            modules = program.load_closure(project.entry);
        std::size_t nodes = compile(program, modules, project.build.jobs);
        // Warnings alone don't stop the build. Past this point errors_ is 0 and chip is not null.
        if (errors_ > 0 || !chip) {
            line("Build failed: " + count(errors_, "error") + ", " + count(warnings_, "warning"));
            return 1;
        }

        line("Linking " + name + ".elf");
        pause();
        // An estimate: a fixed 1024 bytes plus 6 per syntax node, rounded up to a multiple of 4.
        // With 3 nodes, 1042 becomes 1044.
        const std::size_t text_size = (1024 + nodes * 6 + 3) / 4 * 4;
        // Four bytes for each top-level variable, whatever its type.
        const std::size_t data_size = 4 * globals_;
        const std::size_t bss_size = project.build.stack_size + project.build.heap_size;
        const std::size_t flash_size = static_cast<std::size_t>(chip->flash_kb) * 1024;
        const std::size_t ram_size = static_cast<std::size_t>(chip->stack_ram_kb()) * 1024;
        char summary[200];
        std::snprintf(summary, sizeof summary, "   text    data     bss     dec     hex filename");
        line(summary);
        // The total is printed twice, in decimal and in hex: text 1044, data 8 and bss 3072 give
        // 4124 and 101c.
        std::snprintf(summary, sizeof summary, "%7zu %7zu %7zu %7zu %7zx %s.elf", text_size, data_size,
                      bss_size, text_size + data_size + bss_size, text_size + data_size + bss_size,
                      name.c_str());
        line(summary);
        // Data counts towards both memories, since initial values are stored in flash and the
        // variables themselves occupy RAM.
        std::snprintf(summary, sizeof summary,
                      "Flash: %zu of %zu bytes (%.1f%%), RAM: %zu of %zu bytes (%.1f%%)",
                      text_size + data_size, flash_size,
                      100.0 * static_cast<double>(text_size + data_size) / static_cast<double>(flash_size),
                      data_size + bss_size, ram_size,
                      100.0 * static_cast<double>(data_size + bss_size) / static_cast<double>(ram_size));
        line(summary);
        // Tested after the summary, so the sizes are shown even when they don't fit. report()
        // raises errors_ from 0, so the failure line below says "1 error".
        if (data_size + bss_size > ram_size) {
            report(request_.kpj_name, kpj_text_,
                   {Severity::Error, place_of(kpj_text_, "build", "stack_size"),
                    "the stack (" + std::to_string(project.build.stack_size) + " bytes), the heap (" +
                        std::to_string(project.build.heap_size) +
                        " bytes) and the globals do not fit into the " + std::to_string(ram_size) +
                        " bytes of RAM of " + std::string(chip->name)});
            line("Build failed: " + count(errors_, "error") + ", " + count(warnings_, "warning"));
            return 1;
        }

        // A relative build path starts at the project directory, not at the process's working
        // directory.
        const fs::path build_dir = fs::path(project.build_path).is_absolute()
                                       ? fs::path(project.build_path)
                                       : request_.directory / project.build_path;
        const fs::path hex_path = build_dir / (name + ".hex");
        // The second value is the address just past the stack RAM, from the same chip figure as
        // the RAM limit above.
        const FirmwareLayout layout{flash_base,
                                    ram_base + static_cast<std::uint32_t>(chip->stack_ram_kb()) * 1024};
        const std::string image =
            write_intel_hex(placeholder_firmware(layout, "korvo stand-in placeholder firmware for " +
                                                             std::string(chip->name)),
                            placeholder_reset_vector(layout));
        // Nothing has touched the disk before this step, so a build that failed its checks leaves
        // an earlier image as it was.
        if (auto made = platform::create_directories(build_dir); !made) {
            line("korvo: " + made.error());
            return 1;
        }
        // The image replaces whatever is at its path, a link too: it is never written through one.
        if (auto written = platform::replace_path(hex_path, image); !written) {
            line("korvo: " + written.error());
            return 1;
        }
        line("Wrote " + (fs::path(project.build_path) / (name + ".hex")).string());
        line("Build finished: " + count(warnings_, "warning"));
        return 0;
    }

  private:
    // Held by reference: the request must outlive this object.
    const BuildRequest& request_;
    std::string kpj_text_;
    // Guards request_.write, which several workers call. It is not recursive, so line() must not
    // be called while it is held.
    std::mutex output_;
    // Atomic because the workers raise these counters while they format diagnostics and count
    // variables.
    std::atomic<int> errors_ = 0;
    std::atomic<int> warnings_ = 0;
    std::atomic<std::size_t> globals_ = 0;

    // Adds a plain "s" for anything but one: "1 error", "0 errors".
    static std::string count(int number, std::string_view word) {
        return std::to_string(number) + " " + std::string(word) + (number == 1 ? "" : "s");
    }

    void line(std::string_view text) {
        std::lock_guard lock(output_);
        request_.write(std::string(text) + "\n");
    }

    // Called without output_ held, so one worker's delay doesn't hold up the output of the others.
    void pause() const {
        if (request_.step_delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(request_.step_delay_ms));
    }

    // Also counts the diagnostic, so each one must be formatted exactly once or the totals go
    // wrong. Whatever is not an Error counts as a warning.
    std::string format(std::string_view path, std::string_view source, const Diagnostic& diagnostic) {
        (diagnostic.severity == Severity::Error ? errors_ : warnings_)++;
        return format_diagnostic(path, source, diagnostic, request_.colour ? Colour::On : Colour::Off);
    }
    void report(std::string_view path, std::string_view source, const Diagnostic& diagnostic) {
        line(format(path, source, diagnostic));
    }
    void report_all(std::string_view path, std::string_view source, const Diagnostics& diagnostics) {
        for (const Diagnostic& diagnostic : diagnostics)
            report(path, source, diagnostic);
    }

    // Counts each statement and each expression within it, nested blocks included. A statement
    // with a one-node target and an operator over two operands as its value adds 1 + 1 + 3 = 5.
    static std::size_t count_nodes(const Block& block) {
        std::size_t nodes = 0;
        // A std::function with a name, since the lambda has to call itself for the operands.
        const std::function<std::size_t(const Expr&)> expression = [&](const Expr& expr) {
            std::size_t total = 1;
            for (const auto& operand : expr.operands)
                total += expression(*operand);
            return total;
        };
        for (const auto& statement : block) {
            nodes += 1;
            // Either part may be null, depending on the statement.
            for (const ExprPtr* part : {&statement->target, &statement->value})
                if (*part)
                    nodes += expression(**part);
            for (const auto& condition : statement->conditions)
                nodes += expression(*condition);
            nodes += count_nodes(statement->body);
            for (const Block& inner : statement->blocks)
                nodes += count_nodes(inner);
            nodes += count_nodes(statement->orelse);
        }
        return nodes;
    }

    // Checks the modules on `jobs` threads (0: one per processor); each module's lines come out
    // together.
    std::size_t compile(const Program& program, const std::vector<std::string>& modules, std::uint32_t jobs) {
        if (modules.empty())
            return 0;
        // hardware_concurrency() may answer 0 when the number is unknown, hence the lower bound of
        // 1.
        unsigned threads = jobs ? jobs : std::max(1u, std::thread::hardware_concurrency());
        // More threads than modules would find no work: 8 jobs and 3 modules give 3 threads. The
        // line printed next still names the 8.
        threads = std::min<unsigned>(threads, static_cast<unsigned>(modules.size()));
        line("Compiling " + count(static_cast<int>(modules.size()), "module") + " (up to " +
             count(static_cast<int>(jobs ? jobs : std::max(1u, std::thread::hardware_concurrency())),
                   "parallel job") +
             ")");
        std::atomic<std::size_t> next = 0;
        std::atomic<std::size_t> nodes = 0;
        auto work = [&] {
            // The atomic increment hands each index to one worker only, so no module is checked
            // twice. Which module is printed first depends on the threads.
            for (std::size_t index = next++; index < modules.size(); index = next++) {
                const std::string& path = modules[index];
                FileAnalysis analysis = program.analyze(path);
                // Not null here, because load_closure leaves out modules it could not load.
                const ParsedFile* file = program.find(path);
                nodes += count_nodes(file->syntax.body);
                for (const auto& [name, entry] : file->names)
                    if (entry.kind == TopLevelName::Kind::Variable)
                        ++globals_;
                // Gathered in full before the lock is taken, so a module's heading and diagnostics
                // reach the output in one write.
                std::string text = "Compiling " + path + "\n";
                for (const Diagnostic& diagnostic : analysis.diagnostics)
                    text += format(path, file->text, diagnostic) + "\n";
                {
                    std::lock_guard lock(output_);
                    request_.write(text);
                }
                pause();
            }
        };
        std::vector<std::jthread> workers;
        // Starts at 1 because the calling thread works too: 3 threads mean 2 started here.
        for (unsigned index = 1; index < threads; ++index)
            workers.emplace_back(work);
        work();
        // Destroying the jthreads joins them. This has to happen before nodes is read, and run()
        // relies on it for final values of the counters.
        workers.clear();
        return nodes;
    }
};

} // namespace

std::string build_banner() {
    return "korvo " + std::string(version) +
           " (development stand-in: it checks the project and writes a placeholder firmware)";
}

int run_build(const BuildRequest& request) {
    return Build(request).run();
}

} // namespace korvo_standin
