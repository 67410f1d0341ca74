#pragma once

// The bridge to the korvo language server: starts and stops it, frames what the page sends and
// hands each message the server writes to the page.

#include "lib/application.h"
#include "lsp/framing.h"
#include "platform/child_process.h"
#include "platform/queued_writer.h"
#include "project/current.h"

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvo_studio_lib::lsp {

// Signalled to make a blocked reader give up.
class Cancel {
  public:
    // Fails with the system's text when no descriptor is left for it.
    static std::expected<std::shared_ptr<Cancel>, std::string> make();
    void fire() const;
    int fd() const { return fd_.get(); }

  private:
    explicit Cancel(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

// Why a run was ended from the sending side; the run's exit message carries it.
struct SendFailure {
    std::mutex mutex;
    std::string error; // the translated "lsp.sendFailed" text, empty while there is none
};

struct RunningServer {
    platform::ChildProcess child;
    pid_t run_id; // the child's process id, recorded at the start
    // Lets the run's readers give up on pipes that a process the server left behind keeps open.
    std::shared_ptr<Cancel> cancel;
    std::shared_ptr<SendFailure> send_failure;
    // Owns the server's input; dropping it stops the writing and closes the input.
    std::unique_ptr<platform::QueuedWriter> writer;
};

struct ServerSlot {
    std::mutex mutex;
    std::optional<RunningServer> server;
};

// Managed state; a run's stdout reader holds a second reference to the slot.
struct Lsp {
    std::shared_ptr<ServerSlot> slot = std::make_shared<ServerSlot>();
    // How long the writer waits for a server that does not read its input.
    std::chrono::milliseconds send_timeout{5000};
    // What may wait for the server to read it: room for the largest messages the page sends
    // (a whole file's text) many times over.
    std::size_t send_queue_limit = max_message_body;
    // How long a server that has ended its output may keep running before it is killed.
    std::chrono::milliseconds exit_grace{2000};
};

// Command bodies.
std::expected<Json, std::string> lsp_start(Application& application, project::Current& current, Lsp& lsp,
                                           Channel events);
std::expected<Json, std::string> lsp_send(Lsp& lsp, std::string text);
std::expected<Json, std::string> lsp_stop(Lsp& lsp);

// Ends the current run, if any: SIGKILL, reap, close its input.
void stop_lsp(Lsp& lsp);

// For the program's quit: the current run, if any, is taken out of the state, and its server
// gets the end of its input and SIGTERM; end_server waits for it until the deadline and kills it
// if it is still running.
std::optional<RunningServer> ask_server_to_end(Lsp& lsp);
void end_server(RunningServer& server, std::chrono::steady_clock::time_point deadline);

} // namespace korvo_studio_lib::lsp
