#pragma once

// Builds and flashes, one at a time, run in a pseudo-terminal whose output streams to the page.

#include "lib/application.h"
#include "platform/child_process.h"
#include "platform/pty.h"
#include "project/current.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvo_studio_lib::task {

// The one running task. Removed only by its output reader, once the output has ended.
struct RunningTask {
    std::optional<std::uint32_t> pid; // also the child's process group
    platform::PtyKiller killer;
    std::optional<platform::PtyMaster> master; // kept for resizing; dropping it closes the terminal
};

struct TaskSlot {
    std::mutex mutex;
    std::optional<RunningTask> task;
};

// Managed state; the output reader of a task holds a second reference to the slot.
struct Tasks {
    std::shared_ptr<TaskSlot> slot = std::make_shared<TaskSlot>();
};

// How long the output may stay open after the child itself has exited, when a process it left
// behind still holds the terminal; then that process group gets SIGTERM and the task ends.
inline constexpr std::chrono::milliseconds leftover_grace{500};

// The output's pace is the page's: the reader stops reading the terminal (so the tool itself
// waits) while more than the high mark of what it sent is unacknowledged, and reads on once no
// more than the low mark is. Counted in UTF-16 units, as the page's terminal counts what it has
// written. The page's terminal writes about 2.5 M units a second here, so the high mark is about a
// tenth of a second of its work: the result line follows the tool's exit closely. The low mark
// leaves it work while the acknowledgement travels and the reader refills the pipeline (these marks
// carried 21 M characters in 8 s here, marks of 32 Ki and 8 Ki only 12 M).
inline constexpr std::size_t output_high_water = 256 * 1024;
inline constexpr std::size_t output_low_water = 64 * 1024;

// Command bodies.
std::expected<Json, std::string> start_task(Application& application, project::Current& current, Tasks& tasks,
                                            std::string kind, std::uint16_t cols, std::uint16_t rows,
                                            Channel events);
std::expected<Json, std::string> stop_task(Tasks& tasks);
std::expected<Json, std::string> resize_task(Tasks& tasks, std::uint16_t cols, std::uint16_t rows);

// For the program's quit: the running task's process group gets SIGTERM, as with stop_task.
// Gives the group's id, for end_process_group; nothing when no task runs.
std::optional<pid_t> ask_task_to_end(Tasks& tasks);

// The word as the echoed command line shows it: quoted when it holds Unicode white space, and in
// the shell's $'...' form, every control and bidirectional character escaped, when it holds one.
std::string quote_arg(std::string_view word);
// A full part number (13 bytes, a letter then a digit at the end) becomes its family pattern:
// STM32F103C8T6 -> STM32F103C8Tx.
std::string chip_argument(std::string_view chip);
// The length of valid UTF-8 text in UTF-16 units.
std::size_t utf16_length(std::string_view text);
// The exit event for the outcome of the wait.
Json exit_event(const std::expected<platform::ExitStatus, std::string>& outcome);

// Decodes terminal output across reads: a character split between reads waits for its rest, and
// each maximal invalid subpart becomes one U+FFFD.
class OutputDecoder {
  public:
    std::string decode(std::string_view bytes);

  private:
    std::string pending_;
};

} // namespace korvo_studio_lib::task
