#include "lsp/lsp.h"

#include "i18n/i18n.h"
#include "lsp/framing.h"
#include "platform/files.h"
#include "platform/io.h"
#include "tools.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace korvo_studio_lib::lsp {

namespace {

using platform::UniqueFd;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "language server bridge: %s\n", what);
    std::abort();
}

void send_lsp_event(const Channel& events, Json event) {
    if (events)
        events->send(std::move(event));
}

// Reads from fd until the stream ends, fails or the cancel fires. With a process descriptor, the
// stream also ends a grace period after that process has exited: a process it left behind may
// hold the pipe open for ever.
ReadBytes cancellable_read(int fd, std::shared_ptr<Cancel> cancel,
                           std::shared_ptr<UniqueFd> process = nullptr,
                           std::chrono::milliseconds grace = {}) {
    // Kept behind a shared pointer because the lambda's call operator is const and std::function
    // may copy it; the copies then share one deadline.
    auto deadline = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [fd, cancel = std::move(cancel), process = std::move(process), grace,
            deadline](char* buffer, std::size_t size) -> long {
        while (true) {
            // poll() skips a negative descriptor. Once the deadline is set the process is no
            // longer watched: its descriptor would stay readable, wake poll() at once each time
            // and push the deadline back.
            int watched = process && !*deadline ? process->get() : -1;
            pollfd entries[3] = {{fd, POLLIN, 0}, {cancel->fd(), POLLIN, 0}, {watched, POLLIN, 0}};
            int timeout = -1;
            if (*deadline) {
                // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with a timeout of 0.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(**deadline -
                                                                         std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<long>(0, left.count()));
            }
            int ready = ::poll(entries, 3, timeout);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            // The stream is looked at first, so output already in the pipe is delivered before a
            // cancel or the deadline counts. A hang-up lands here too, and read() then returns 0
            // for the end.
            if (entries[0].revents) {
                ssize_t count = ::read(fd, buffer, size);
                if (count < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                return count;
            }
            if (entries[1].revents || (ready == 0 && *deadline))
                return -1;
            if (entries[2].revents)
                *deadline = std::chrono::steady_clock::now() + grace;
        }
    };
}

std::string lsp_stderr_tail(UniqueFd error_pipe, std::shared_ptr<Cancel> cancel) {
    // One bad byte in a log line must not end the reading (the server would die of SIGPIPE at its
    // next line), so the pieces come with U+FFFD in its place.
    StderrLines lines(cancellable_read(error_pipe.get(), std::move(cancel)));
    std::string tail;
    bool line_started = false; // an earlier piece of this line was echoed
    while (auto piece = lines.next()) {
        if (!(line_started && piece->text.empty())) {
            std::string echo = "korvo lsp: " + piece->text + "\n";
            (void)platform::write_all(STDERR_FILENO, echo);
        }
        append_to_tail(tail, piece->text, 4000, piece->ends_line);
        line_started = !piece->ends_line;
    }
    return tail;
}

// Writes to the server's non-blocking input; a server that takes nothing for `stall` has stopped
// reading.
std::expected<void, std::string> write_to_server(int fd, std::string_view bytes, int cancel,
                                                 std::chrono::milliseconds stall) {
    while (!bytes.empty()) {
        ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        if (count == 0)
            return std::unexpected(platform::os_error_text(EIO));
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return std::unexpected(platform::os_error_text(errno));
        pollfd entries[2] = {{fd, POLLOUT, 0}, {cancel, POLLIN, 0}};
        int ready = ::poll(entries, 2, static_cast<int>(stall.count()));
        if (ready < 0 && errno != EINTR)
            return std::unexpected(platform::os_error_text(errno));
        if (ready == 0)
            return std::unexpected("Operation timed out");
        if (entries[1].revents)
            return std::unexpected("cancelled");
    }
    return {};
}

void record_send_failure(SendFailure& failure, const std::string& error) {
    std::lock_guard lock(failure.mutex);
    if (failure.error.empty())
        failure.error = i18n::translate("lsp.sendFailed", {{"error", error}});
}

// Reaps a run whose output has ended: its input is closed first, which ends a well-behaved
// server; one that keeps running after that is killed once the grace has passed.
Json reap(RunningServer& server, std::chrono::milliseconds grace) {
    server.writer.reset();
    auto status = server.child.wait_for(grace);
    if (status && !status->has_value()) {
        (void)server.child.kill();
        status = server.child.wait_for(std::chrono::seconds(10));
    }
    if (!status || !status->has_value() || !(*status)->exited())
        return nullptr;
    return *(*status)->code;
}

void lsp_stdout_reader(Channel events, std::shared_ptr<ServerSlot> slot, std::thread stderr_thread,
                       std::future<std::string> stderr_tail, UniqueFd output, pid_t run_id,
                       std::shared_ptr<Cancel> cancel, std::shared_ptr<Cancel> stderr_cancel,
                       std::shared_ptr<UniqueFd> process, std::chrono::milliseconds grace,
                       std::shared_ptr<SendFailure> send_failure) {
    MessageReader reader(cancellable_read(output.get(), std::move(cancel), std::move(process), grace));
    while (true) {
        auto result = reader.next();
        if (result.status != MessageReader::Status::Message)
            break;
        Json event{{"kind", "message"}};
        event["text"] = std::move(result.text);
        send_lsp_event(events, std::move(event));
    }

    std::optional<RunningServer> own;
    {
        std::lock_guard lock(slot->mutex);
        if (slot->server && slot->server->run_id == run_id) {
            own = std::move(slot->server);
            slot->server.reset();
        }
    }
    Json code = own ? reap(*own, grace) : Json(nullptr);
    own.reset();

    // The server is gone by now; only a process it left behind could keep its error output open.
    if (stderr_tail.wait_for(grace) != std::future_status::ready)
        stderr_cancel->fire();
    stderr_thread.join();
    std::string tail = stderr_tail.get();
    Json exit{{"kind", "exit"}, {"code", code}, {"stderr", tail}};
    {
        std::lock_guard lock(send_failure->mutex);
        if (!send_failure->error.empty())
            exit["error"] = send_failure->error;
    }
    send_lsp_event(events, std::move(exit));
}

void end_run(std::optional<RunningServer>& server) {
    if (!server)
        return;
    (void)server->child.kill();
    (void)server->child.wait();
    server->writer.reset();
    server->cancel->fire();
    server.reset();
}

} // namespace

std::expected<std::shared_ptr<Cancel>, std::string> Cancel::make() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd)
        return std::unexpected(platform::os_error_text(errno));
    return std::shared_ptr<Cancel>(new Cancel(std::move(fd)));
}

void Cancel::fire() const {
    std::uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void stop_lsp(Lsp& lsp) {
    std::lock_guard lock(lsp.slot->mutex);
    std::optional<RunningServer> server = std::move(lsp.slot->server);
    // A moved-from optional still holds a value, so the slot is emptied explicitly; otherwise it
    // would look as if a server were running.
    lsp.slot->server.reset();
    end_run(server);
}

std::optional<RunningServer> ask_server_to_end(Lsp& lsp) {
    std::optional<RunningServer> server;
    {
        std::lock_guard lock(lsp.slot->mutex);
        server = std::move(lsp.slot->server);
        lsp.slot->server.reset();
    }
    if (server) {
        server->writer.reset();
        (void)server->child.process().send_signal(SIGTERM);
    }
    return server;
}

void end_server(RunningServer& server, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = server.child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status || !status->has_value()) {
        (void)server.child.kill();
        (void)server.child.wait();
    }
    server.cancel->fire();
}

std::expected<Json, std::string> lsp_start(Application& application, project::Current& current, Lsp& lsp,
                                           Channel events) {
    std::optional<project::Project> project;
    {
        std::lock_guard lock(current.mutex);
        project = current.project;
    }
    if (!project)
        return std::unexpected(i18n::translate("project.notOpen"));
    settings::KorvoCommand korvo = tools::korvo_command(application);
    platform::ChildCommand command;
    command.program = korvo.program;
    command.args = korvo.args;
    command.args.insert(command.args.end(), {"lsp", "--stdio", tools::project_file_argument(project->kpj)});
    command.working_dir = project->dir;
    tools::append_env(command.env, korvo.env);

    stop_lsp(lsp);

    // A program out of descriptors or threads fails the start with the system's text: what was
    // made for the run is undone, a child already started is killed and reaped.
    auto start_failed = [&](const std::string& error) {
        return std::unexpected(
            i18n::translate("common.startFailed", {{"program", korvo.program}, {"error", error}}));
    };
    auto cancel = Cancel::make();
    if (!cancel)
        return start_failed(cancel.error());
    auto stderr_cancel = Cancel::make();
    if (!stderr_cancel)
        return start_failed(stderr_cancel.error());

    auto child = platform::ChildProcess::start(command);
    if (!child)
        return start_failed(child.error());
    UniqueFd input = child->take_stdin();
    UniqueFd output = child->take_stdout();
    UniqueFd error_output = child->take_stderr();
    if (!input || !output || !error_output)
        broken("the server's pipes are missing after its start");
    // A bounded send needs a write end that never blocks.
    if (int flags = ::fcntl(input.get(), F_GETFL);
        flags < 0 || ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return start_failed(platform::os_error_text(errno));

    pid_t run_id = child->pid();
    // Watched by the reader only; the child is reaped through its own handle.
    auto process = std::make_shared<UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, run_id, 0)));
    auto send_failure = std::make_shared<SendFailure>();
    // A failed write ends the run by ending the server: its reader then sends the exit message,
    // which tells why. Nothing here may wait for the state's lock, which stop_lsp holds while it
    // stops this writer.
    auto writer = platform::QueuedWriter::start(
        [input = std::make_shared<UniqueFd>(std::move(input)), stall = lsp.send_timeout](std::string_view bytes,
                                                                                       int cancelled) {
            return write_to_server(input->get(), bytes, cancelled, stall);
        },
        [send_failure, killer = child->process().killer()](const std::string& error) {
            record_send_failure(*send_failure, error);
            (void)killer.send(SIGKILL);
        },
        lsp.send_queue_limit);
    if (!writer)
        return start_failed(writer.error());
    {
        std::lock_guard lock(lsp.slot->mutex);
        lsp.slot->server = RunningServer{std::move(*child), run_id, *cancel, send_failure, std::move(*writer)};
    }
    auto undo = [&](const std::system_error& error) {
        {
            std::lock_guard lock(lsp.slot->mutex);
            if (lsp.slot->server && lsp.slot->server->run_id == run_id)
                end_run(lsp.slot->server);
        }
        return start_failed(platform::os_error_text(error.code().value()));
    };
    std::promise<std::string> tail_promise;
    std::future<std::string> tail = tail_promise.get_future();
    // Held here too, so that a stdout reader that cannot start leaves this thread to be joined here.
    auto stderr_thread = std::make_shared<std::thread>();
    try {
        *stderr_thread = std::thread([promise = std::move(tail_promise), error_output = std::move(error_output),
                                      stderr_cancel = *stderr_cancel]() mutable {
            promise.set_value(lsp_stderr_tail(std::move(error_output), stderr_cancel));
        });
    } catch (const std::system_error& error) {
        return undo(error);
    }
    try {
        std::thread([events, slot = lsp.slot, stderr_thread, tail = std::move(tail), output = std::move(output),
                     run_id, cancel = *cancel, stderr_cancel = *stderr_cancel, process, grace = lsp.exit_grace,
                     send_failure]() mutable {
            lsp_stdout_reader(std::move(events), std::move(slot), std::move(*stderr_thread), std::move(tail),
                              std::move(output), run_id, std::move(cancel), std::move(stderr_cancel),
                              std::move(process), grace, std::move(send_failure));
        }).detach();
    } catch (const std::system_error& error) {
        auto failed = undo(error);
        (*stderr_cancel)->fire();
        stderr_thread->join();
        return failed;
    }
    return Json(nullptr);
}

std::expected<Json, std::string> lsp_send(Lsp& lsp, std::string text) {
    std::lock_guard lock(lsp.slot->mutex);
    if (!lsp.slot->server)
        return std::unexpected(i18n::translate("lsp.notRunning"));
    RunningServer& server = *lsp.slot->server;
    switch (server.writer->push(frame_message(text))) {
    case platform::QueuedWriter::Push::Queued:
        return Json(nullptr);
    case platform::QueuedWriter::Push::Failed:
        return std::unexpected(i18n::translate("lsp.sendFailed", {{"error", server.writer->failure()}}));
    case platform::QueuedWriter::Push::Full:
        break;
    }
    // The server has stopped reading (or reads far slower than the page writes): the run cannot go
    // on without losing messages.
    std::string error = platform::os_error_text(ENOBUFS);
    record_send_failure(*server.send_failure, error);
    end_run(lsp.slot->server);
    return std::unexpected(i18n::translate("lsp.sendFailed", {{"error", error}}));
}

std::expected<Json, std::string> lsp_stop(Lsp& lsp) {
    stop_lsp(lsp);
    return Json(nullptr);
}

} // namespace korvo_studio_lib::lsp
