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
    auto deadline = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [fd, cancel = std::move(cancel), process = std::move(process), grace,
            deadline](char* buffer, std::size_t size) -> long {
        while (true) {
            int watched = process && !*deadline ? process->get() : -1;
            pollfd entries[3] = {{fd, POLLIN, 0}, {cancel->fd(), POLLIN, 0}, {watched, POLLIN, 0}};
            int timeout = -1;
            if (*deadline) {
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
    BufferedReader reader(cancellable_read(error_pipe.get(), std::move(cancel)));
    std::string tail;
    std::string line;
    while (reader.read_line(line) == BufferedReader::Status::Ok) {
        if (line.ends_with('\n'))
            line.pop_back();
        if (line.ends_with('\r'))
            line.pop_back();
        // One bad byte in a log line must not end the reading: the server would die of SIGPIPE
        // at its next line.
        if (!is_valid_utf8(line))
            line = to_utf8_lossy(line);
        std::string echo = "korvo lsp: " + line + "\n";
        (void)platform::write_all(STDERR_FILENO, echo);
        append_to_tail(tail, line);
    }
    return tail;
}

// Reaps a run whose output has ended: its input is closed first, which ends a well-behaved
// server; one that keeps running after that is killed once the grace has passed.
Json reap(RunningServer& server, std::chrono::milliseconds grace) {
    server.input.reset();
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
                       std::shared_ptr<UniqueFd> process, std::chrono::milliseconds grace) {
    MessageReader reader(cancellable_read(output.get(), std::move(cancel), std::move(process), grace));
    while (true) {
        auto result = reader.next();
        if (result.status != MessageReader::Status::Message)
            break;
        send_lsp_event(events, Json{{"kind", "message"}, {"text", std::move(result.text)}});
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
    send_lsp_event(events, Json{{"kind", "exit"}, {"code", code}, {"stderr", tail}});
}

void end_run(std::optional<RunningServer>& server) {
    if (!server)
        return;
    (void)server->child.kill();
    (void)server->child.wait();
    server->input.reset();
    server->cancel->fire();
    server.reset();
}

} // namespace

Cancel::Cancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_)
        broken("cannot make a cancel notification");
}

void Cancel::fire() const {
    std::uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void stop_lsp(Lsp& lsp) {
    std::lock_guard lock(lsp.slot->mutex);
    std::optional<RunningServer> server = std::move(lsp.slot->server);
    lsp.slot->server.reset();
    end_run(server);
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

    auto child = platform::ChildProcess::start(command);
    if (!child)
        return std::unexpected(
            i18n::translate("common.startFailed", {{"program", korvo.program}, {"error", child.error()}}));
    UniqueFd input = child->take_stdin();
    UniqueFd output = child->take_stdout();
    UniqueFd error_output = child->take_stderr();
    if (!input || !output || !error_output)
        broken("the server's pipes are missing after its start");
    // A bounded send needs a write end that never blocks.
    if (int flags = ::fcntl(input.get(), F_GETFL);
        flags < 0 || ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        broken("cannot make the server's input non-blocking");

    pid_t run_id = child->pid();
    // Watched by the reader only; the child is reaped through its own handle.
    auto process = std::make_shared<UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, run_id, 0)));
    auto cancel = std::make_shared<Cancel>();
    auto stderr_cancel = std::make_shared<Cancel>();
    {
        std::lock_guard lock(lsp.slot->mutex);
        lsp.slot->server = RunningServer{std::move(*child), std::move(input), run_id, cancel};
    }
    std::promise<std::string> tail_promise;
    std::future<std::string> tail = tail_promise.get_future();
    std::thread stderr_thread(
        [promise = std::move(tail_promise), error_output = std::move(error_output), stderr_cancel]() mutable {
            promise.set_value(lsp_stderr_tail(std::move(error_output), stderr_cancel));
        });
    std::thread(lsp_stdout_reader, std::move(events), lsp.slot, std::move(stderr_thread), std::move(tail),
                std::move(output), run_id, cancel, stderr_cancel, std::move(process), lsp.exit_grace)
        .detach();
    return Json(nullptr);
}

std::expected<Json, std::string> lsp_send(Lsp& lsp, std::string text) {
    std::lock_guard lock(lsp.slot->mutex);
    if (!lsp.slot->server)
        return std::unexpected(i18n::translate("lsp.notRunning"));
    const std::string frame = frame_message(text);
    std::string_view rest = frame;
    int fd = lsp.slot->server->input.get();
    auto deadline = std::chrono::steady_clock::now() + lsp.send_timeout;
    auto failed = [&](const std::string& error) -> std::expected<Json, std::string> {
        // Half a message would garble every later one: the run cannot go on.
        if (rest.size() != frame.size())
            end_run(lsp.slot->server);
        return std::unexpected(i18n::translate("lsp.sendFailed", {{"error", error}}));
    };
    while (!rest.empty()) {
        ssize_t count = ::write(fd, rest.data(), rest.size());
        if (count > 0) {
            rest.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        if (count == 0)
            return failed(platform::os_error_text(EIO));
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return failed(platform::os_error_text(errno));
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return failed("Operation timed out");
        pollfd entry{fd, POLLOUT, 0};
        ::poll(&entry, 1, static_cast<int>(left.count()));
    }
    return Json(nullptr);
}

std::expected<Json, std::string> lsp_stop(Lsp& lsp) {
    stop_lsp(lsp);
    return Json(nullptr);
}

} // namespace korvo_studio_lib::lsp
