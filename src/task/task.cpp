#include "task/task.h"

#include "i18n/i18n.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "settings.h"
#include "tools.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace korvo_studio_lib::task {

namespace {

using platform::ExitStatus;
using platform::UniqueFd;
using platform::is_white_space;
using WaitOutcome = std::expected<ExitStatus, std::string>;

// An empty channel is allowed; the event is then dropped.
void send_task_event(const Channel& events, Json event) {
    if (events)
        events->send(std::move(event));
}

// Output is sent paced: the page acknowledges each piece once its terminal has written it.
void send_output(const Channel& events, std::string data) {
    if (!events)
        return;
    std::size_t amount = utf16_length(data);
    events->send_paced(Json{{"kind", "output"}, {"data", std::move(data)}}, amount);
}

// Returns a copy taken under the lock, so the caller can check files and settings without holding
// the project's mutex.
std::optional<project::Project> current_project(project::Current& current) {
    std::lock_guard lock(current.mutex);
    return current.project;
}

// Where the child's wait ends up; the waiter thread fills it, the reader reads it after joining.
struct Waiter {
    std::thread thread;
    std::optional<WaitOutcome> outcome;
    std::chrono::steady_clock::time_point exited_at; // written before `done` is set
    std::atomic<bool> done{false};
    UniqueFd exited; // an eventfd, signalled when the child has been reaped
};

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// What a leftover process may still have in the terminal once its group has been told to stop:
// about what the terminal buffers, so a process that ignores the signal cannot keep the task open.
constexpr std::size_t drain_budget = 128 * 1024;

void task_output_reader(UniqueFd reader, Channel events, std::unique_ptr<Waiter> waiter,
                        std::shared_ptr<TaskSlot> slot, pid_t group) {
    OutputDecoder decoder;
    char buffer[8192];
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string last_output; // what was left when the grace ran out, sent once the task has ended
    bool paused = false;     // the page is behind: read nothing until it has caught up
    while (true) {
        // Checked on every pass, not only when the terminal is quiet: a leftover that floods it
        // would otherwise keep every read busy, and a slow channel with it.
        if (!deadline && waiter->done.load(std::memory_order_acquire))
            deadline = waiter->exited_at + leftover_grace;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            // The child is gone but something it started still holds the terminal: stop that
            // group and take what is already there, in one message, sent after the task has been
            // removed so that a slow channel cannot keep the runner busy.
            ::kill(-group, SIGTERM);
            std::string rest;
            while (rest.size() < drain_budget) {
                ssize_t count = ::read(reader.get(), buffer, std::min(sizeof buffer, drain_budget - rest.size()));
                if (count > 0)
                    rest.append(buffer, static_cast<std::size_t>(count));
                else if (count < 0 && errno == EINTR)
                    continue;
                else
                    break;
            }
            last_output = decoder.decode(rest);
            break;
        }
        if (events && !paused && events->unacknowledged() > output_high_water)
            paused = true;
        if (paused) {
            // In short steps, so the child's exit and the grace are noticed while the page is behind.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            if (deadline)
                until = std::min(until, *deadline);
            paused = !events->wait_acknowledged(output_low_water, until);
            continue;
        }
        ssize_t count = ::read(reader.get(), buffer, sizeof buffer);
        if (count > 0) {
            if (auto text = decoder.decode(std::string_view(buffer, static_cast<std::size_t>(count)));
                !text.empty())
                send_output(events, std::move(text));
            continue;
        }
        if (count == 0)
            break;
        if (errno == EINTR)
            continue;
        if (!would_block(errno))
            break; // EIO once the child side has closed the terminal
        pollfd entries[2] = {{reader.get(), POLLIN, 0}, {deadline ? -1 : waiter->exited.get(), POLLIN, 0}};
        int timeout = -1;
        if (deadline) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<long>(0, left.count()));
        }
        if (::poll(entries, 2, timeout) < 0 && errno != EINTR)
            break;
    }

    waiter->thread.join();
    WaitOutcome outcome =
        waiter->outcome ? std::move(*waiter->outcome) : std::unexpected("the wait panicked");
    {
        std::lock_guard lock(slot->mutex);
        slot->task.reset();
    }
    if (!last_output.empty())
        send_output(events, std::move(last_output));
    send_task_event(events, exit_event(outcome));
}

std::string signal_text(int signal) {
    // strsignal also describes real-time signals ("Real-time signal 6"); for a number it does not
    // know it makes up "Unknown signal N", which counts as no description.
    bool known = ::sigabbrev_np(signal) != nullptr || (signal >= SIGRTMIN && signal <= SIGRTMAX);
    if (const char* description = known ? ::strsignal(signal) : nullptr)
        return platform::to_utf8_lossy(description);
    return "Signal " + std::to_string(signal);
}

// The code point at the start of text and its length; invalid bytes count as one unit.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || length > text.size())
        return {0xFFFD, 1};
    // The shift leaves the lead byte's payload bits: for length 3 the mask is 0x0F. The bytes E3
    // 80 80 thus give 0x3, then 0xC0, then 0x3000, the ideographic space.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {0xFFFD, 1};
        value = (value << 6) | (byte(i) & 0x3F);
    }
    return {value, length};
}

// Characters that move the cursor, start an escape sequence or reorder the text drawn around them.
bool is_control_or_bidi(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The length of the valid UTF-8 character at the start of text; 0 for a byte that starts none.
std::size_t valid_character(std::string_view text) {
    auto [code_point, length] = next_code_point(text);
    if (code_point == 0xFFFD && length == 1 && static_cast<unsigned char>(text[0]) >= 0x80)
        return 0;
    return platform::is_valid_utf8(text.substr(0, length)) ? length : 0;
}

const char* named_escape(char32_t c) {
    switch (c) {
    case 0x1B: return "\\e";
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '\\': return "\\\\";
    case '\'': return "\\'";
    default: return nullptr;
    }
}

// The word in a shell's $'...' form: the terminal draws every byte of it and obeys none.
std::string shell_quote(std::string_view word) {
    static constexpr char digits[] = "0123456789abcdef";
    auto hex = [&](std::string& out, const char* prefix, std::uint32_t value, int width) {
        out += prefix;
        for (int shift = 4 * (width - 1); shift >= 0; shift -= 4)
            out += digits[(value >> shift) & 0xF];
    };
    std::string out = "$'";
    for (std::string_view rest = word; !rest.empty();) {
        std::size_t length = valid_character(rest);
        if (length == 0) {
            hex(out, "\\x", static_cast<unsigned char>(rest[0]), 2);
            rest.remove_prefix(1);
            continue;
        }
        char32_t code_point = next_code_point(rest).first;
        if (const char* named = named_escape(code_point))
            out += named;
        else if (code_point < 0x20 || code_point == 0x7F)
            hex(out, "\\x", code_point, 2);
        else if (is_control_or_bidi(code_point))
            hex(out, "\\u", code_point, 4);
        else
            out += rest.substr(0, length);
        rest.remove_prefix(length);
    }
    return out + "'";
}

// The length of a trailing sequence that more bytes could still complete, 0 when there is none.
std::size_t incomplete_tail(std::string_view bytes) {
    std::size_t size = bytes.size();
    // Three bytes back is enough: the longest sequence has four bytes, so an unfinished one has at
    // most three.
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        auto lead = static_cast<unsigned char>(bytes[size - back]);
        if ((lead & 0xC0) == 0x80)
            continue;
        // ASCII and bytes that can never start a sequence, such as 0xC0 or 0xF5, need 0 and so
        // fall into the return below, as do complete sequences.
        std::size_t needed = lead >= 0xC2 && lead < 0xE0   ? 2
                             : lead >= 0xE0 && lead < 0xF0 ? 3
                             : lead >= 0xF0 && lead < 0xF5 ? 4
                                                           : 0;
        if (needed <= back)
            return 0;
        // Some leads narrow the second byte: E0 and F0 exclude overlong forms, ED excludes
        // surrogates and F4 excludes values above U+10FFFF. ED A0 can therefore never become valid
        // and is not held back, while E2 82 is and gives 2.
        if (back >= 2) {
            auto second = static_cast<unsigned char>(bytes[size - back + 1]);
            unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
            unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
            if (second < low || second > high)
                return 0;
        }
        return back;
    }
    return 0;
}

} // namespace

std::string OutputDecoder::decode(std::string_view bytes) {
    // At most three bytes stay pending between calls. If the euro sign arrives as E2 82 and then
    // AC, the first call returns an empty string and the second returns the whole character.
    pending_.append(bytes);
    std::size_t keep = incomplete_tail(pending_);
    std::string text = platform::to_utf8_lossy(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    return text;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t length = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        length += (byte & 0xC0) != 0x80; // one unit per character
        length += byte >= 0xF0;          // and a second for a character beyond the BMP
    }
    return length;
}

std::string quote_arg(std::string_view word) {
    bool white_space = false;
    for (std::string_view rest = word; !rest.empty();) {
        std::size_t length = valid_character(rest);
        char32_t code_point = next_code_point(rest).first;
        if (length == 0 || is_control_or_bidi(code_point))
            return shell_quote(word);
        white_space = white_space || is_white_space(code_point);
        rest.remove_prefix(length);
    }
    return white_space ? "'" + std::string(word) + "'" : std::string(word);
}

std::string chip_argument(std::string_view chip) {
    auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // In STM32F103C8T6 the T is at index 11 and the 6 at index 12, so twelve bytes are kept and
    // the 6 becomes x. Names of another length or ending pass unchanged.
    if (chip.size() == 13 && is_letter(chip[11]) && chip[12] >= '0' && chip[12] <= '9')
        return std::string(chip.substr(0, 12)) + "x";
    return std::string(chip);
}

// A failed wait and a death by signal both report code 1, with the text in signal. A normal exit
// keeps its own code and a null signal, so code 2 gives success false.
Json exit_event(const WaitOutcome& outcome) {
    Json event{{"kind", "exit"}};
    if (!outcome) {
        event["code"] = 1;
        event["signal"] = outcome.error();
        event["success"] = false;
    } else if (outcome->exited()) {
        event["code"] = static_cast<std::uint32_t>(*outcome->code);
        event["signal"] = nullptr;
        event["success"] = *outcome->code == 0;
    } else {
        event["code"] = 1;
        event["signal"] = signal_text(outcome->signal);
        event["success"] = false;
    }
    return event;
}

std::expected<Json, std::string> start_task(Application& application, project::Current& current, Tasks& tasks,
                                            std::string kind, std::uint16_t cols, std::uint16_t rows,
                                            Channel events) {
    auto project = current_project(current);
    if (!project)
        return std::unexpected(i18n::translate("project.notOpen"));
    settings::Settings settings = settings::load_settings(application);
    tools::ShippedDirs dirs = tools::shipped_dirs(application);

    tools::EnvList environment{{"TERM", "xterm-256color"}};
    std::string program;
    std::vector<std::string> args;
    if (kind == "build") {
        if (auto toolchain = tools::resolve_toolchain(settings, dirs))
            environment.emplace_back("KORVO_TOOLCHAIN", *toolchain);
        settings::KorvoCommand korvo = tools::resolve_korvo_command(settings.korvo, dirs);
        tools::append_env(environment, korvo.env);
        program = korvo.program;
        args = korvo.args;
        args.push_back("build");
        args.push_back(tools::project_file_argument(project->kpj));
    } else if (kind == "flash") {
        program = tools::resolve_probe_rs(settings, dirs);
        if (project->chip.empty())
            return std::unexpected(i18n::translate("task.noChip", {{"kpj", project->kpj}}));
        auto hex = project->dir / project->build_path / (project->name + ".hex");
        std::error_code error;
        if (!std::filesystem::is_regular_file(hex, error))
            return std::unexpected(i18n::translate("task.noHex", {{"path", platform::path_text(hex)}}));
        args = {"download", "--chip",  chip_argument(project->chip), "--binary-format",
                "hex",      "--reset", "--non-interactive",          platform::path_text(hex)};
    } else {
        return std::unexpected(i18n::translate("task.unknown", {{"kind", kind}}));
    }

    std::lock_guard lock(tasks.slot->mutex);
    if (tasks.slot->task)
        return std::unexpected(i18n::translate("task.running"));

    platform::PtyCommand command{program, args, project->dir, environment};
    auto pair = platform::open_pty(rows, cols);
    if (!pair)
        return std::unexpected(i18n::translate("task.terminalFailed", {{"error", pair.error()}}));
    auto reader = pair->master.try_clone_reader();
    if (!reader)
        return std::unexpected(i18n::translate("task.terminalFailed", {{"error", reader.error()}}));
    // The reader alone reads; non-blocking lets it notice the child's exit between reads.
    if (int flags = ::fcntl(reader->get(), F_GETFL);
        flags < 0 || ::fcntl(reader->get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(
            i18n::translate("task.terminalFailed", {{"error", platform::os_error_text(errno)}}));
    auto start_failed = [&](int error_number) {
        return std::unexpected(i18n::translate(
            "common.startFailed", {{"program", program}, {"error", platform::os_error_text(error_number)}}));
    };
    // Made before the child exists: a program out of descriptors then has nothing to undo.
    auto waiter = std::make_unique<Waiter>();
    waiter->exited.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!waiter->exited)
        return start_failed(errno);

    std::string line = quote_arg(program);
    for (const auto& arg : args)
        line += " " + quote_arg(arg);
    send_output(events, "\x1b[2m$ " + line + "\x1b[0m\r\n");

    auto child = platform::spawn_on_pty(command, pair->slave);
    pair->slave.reset();
    if (!child)
        return std::unexpected(
            i18n::translate("common.startFailed", {{"program", program}, {"error", child.error()}}));

    pid_t pid = child->pid();
    tasks.slot->task = RunningTask{static_cast<std::uint32_t>(pid), child->killer(), std::move(pair->master)};

    // A program out of threads fails the start: the child it already has is killed again (its
    // group, as it may have started others) and nothing stays stored.
    Waiter* shared = waiter.get();
    try {
        waiter->thread = std::thread([shared, child = std::move(*child)]() mutable {
            shared->outcome = child.wait();
            shared->exited_at = std::chrono::steady_clock::now();
            shared->done.store(true, std::memory_order_release);
            std::uint64_t one = 1;
            while (::write(shared->exited.get(), &one, sizeof one) < 0 && errno == EINTR) {
            }
        });
    } catch (const std::system_error& error) {
        ::kill(-pid, SIGKILL); // the child itself is killed and reaped with the closure that held it
        tasks.slot->task.reset();
        return start_failed(error.code().value());
    }
    // Held here too, so that a reader that cannot start leaves the waiter to this function.
    auto handoff = std::make_shared<std::unique_ptr<Waiter>>(std::move(waiter));
    try {
        std::thread([reader = std::move(*reader), events, handoff, slot = tasks.slot, pid]() mutable {
            task_output_reader(std::move(reader), std::move(events), std::move(*handoff), std::move(slot), pid);
        }).detach();
    } catch (const std::system_error& error) {
        ::kill(-pid, SIGKILL);
        (*handoff)->thread.join();
        tasks.slot->task.reset();
        return start_failed(error.code().value());
    }
    return Json(nullptr);
}

// Requests the stop and returns without waiting; with no task it succeeds. The exit event still
// arrives through the reader.
std::expected<Json, std::string> stop_task(Tasks& tasks) {
    std::lock_guard lock(tasks.slot->mutex);
    if (!tasks.slot->task)
        return Json(nullptr);
    const RunningTask& task = *tasks.slot->task;
    // The negative pid addresses the whole process group, so tools started by the build are
    // signalled too. The killer is the fallback when there is no pid or the signal cannot be sent.
    if (task.pid && ::kill(-static_cast<pid_t>(*task.pid), SIGTERM) == 0)
        return Json(nullptr);
    if (auto killed = task.killer.kill(); !killed)
        return std::unexpected(i18n::translate("task.stopFailed", {{"error", killed.error()}}));
    return Json(nullptr);
}

std::optional<pid_t> ask_task_to_end(Tasks& tasks) {
    std::lock_guard lock(tasks.slot->mutex);
    if (!tasks.slot->task || !tasks.slot->task->pid)
        return std::nullopt;
    auto group = static_cast<pid_t>(*tasks.slot->task->pid);
    ::kill(-group, SIGTERM);
    return group;
}

std::expected<Json, std::string> resize_task(Tasks& tasks, std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lock(tasks.slot->mutex);
    // A resize that arrives after the task has ended is normal and counts as success.
    if (!tasks.slot->task || !tasks.slot->task->master)
        return Json(nullptr);
    if (auto resized = tasks.slot->task->master->resize(rows, cols); !resized)
        return std::unexpected(resized.error());
    return Json(nullptr);
}

} // namespace korvo_studio_lib::task
