/*
 * Runs the checks on a project file's text and gathers the findings in one list. The reader's
 * result comes first and its problems open the list. If the text parsed, the chip, its clock line
 * and the rcc settings are resolved in turn, each step needing the one before. The build options
 * and the entry file are then checked whatever became of the chip.
 */
#include "project_check.h"

#include <tuple>

namespace korvo_standin {

namespace {

constexpr std::string_view known_levels[] = {"O0", "O1", "O2", "O3", "Os", "Oz", "Og"};

void check_options(std::string_view text, const BuildOptions& options, Diagnostics& out) {
    bool known = false;
    for (std::string_view level : known_levels)
        known = known || level == options.optimize;
    if (!known)
        out.push_back(
            {Severity::Error, place_of(text, "build", "optimize"),
             "unknown optimisation level '" + options.optimize + "' (use Os, O0, Og, O1, O2, O3 or Oz)"});
    // The defaults, 1024 and 512, are multiples of 8, so a size that warns was written in the
    // file. With 1020 the remainder is 4 and the message gives (1020 + 7) / 8 * 8 = 1024.
    for (auto [key, alias, value] : {std::tuple{"stack_size", "stackSize", options.stack_size},
                                     std::tuple{"heap_size", "heapSize", options.heap_size}}) {
        if (value % 8 == 0)
            continue;
        const std::string written = find_key(text, "build", key) ? key : alias;
        out.push_back({Severity::Warning, place_of(text, "build", written),
                       "build." + written + " is " + std::to_string(value) +
                           "; the stack and the heap are kept 8-byte aligned, so it is rounded up to " +
                           std::to_string((value + 7) / 8 * 8)});
    }
}

} // namespace

ProjectCheck check_project(std::string_view text, const std::filesystem::path& directory) {
    ProjectCheck check;
    check.read = read_project_file(text);
    check.diagnostics = check.read.problems;
    // Without a parse the project holds only defaults, and going on would add a misleading "no
    // chip is set".
    if (!check.read.parsed)
        return check;
    const ProjectFile& project = check.read.project;
    Diagnostics& out = check.diagnostics;

    if (project.chip.empty()) {
        out.push_back({Severity::Error, place_of(text, "project", "chip"), "no chip is set (project.chip)"});
    } else if (!(check.chip = find_chip(project.chip))) {
        out.push_back({Severity::Error, place_of(text, "project", "chip"),
                       "unknown chip '" + project.chip + "' ('korvo chips' lists the known ones)"});
    } else if ((check.line = find_line(check.chip->line))) {
        check.clocks = check_clocks(*check.line, *check.chip, project.rcc);
        for (const ClockProblem& problem : check.clocks.problems)
            out.push_back({problem.severity, place_of(text, "rcc", problem.key), problem.message});
    }

    check_options(text, project.build, out);

    const Span entry = place_of(text, "project", "entry");
    // Passing an error code keeps is_regular_file from throwing; a failed lookup returns false and
    // is reported as a missing file.
    std::error_code error;
    if (project.entry.empty())
        out.push_back({Severity::Error, entry, "project.entry is empty: name the program's entry file"});
    else if (!project.entry.ends_with(".py"))
        out.push_back(
            {Severity::Error, entry, "the entry file " + project.entry + " is not a Python file (.py)"});
    else if (!std::filesystem::is_regular_file(directory / project.entry, error))
        out.push_back({Severity::Error, entry, "the entry file " + project.entry + " does not exist"});
    else
        check.entry_ok = true;
    return check;
}

} // namespace korvo_standin
