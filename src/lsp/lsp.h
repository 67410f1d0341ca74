#pragma once

// The bridge to the korvo language server: starts and stops it, frames what the page sends and
// hands each message the server writes to the page.

#include "lib/application.h"
#include "platform/child_process.h"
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
    Cancel();
    void fire() const;
    int fd() const { return fd_.get(); }

  private:
    platform::UniqueFd fd_;
};

struct RunningServer {
    platform::ChildProcess child;
    platform::UniqueFd input;
    pid_t run_id; // the child's process id, recorded at the start
    // Lets the run's readers give up on pipes that a process the server left behind keeps open.
    std::shared_ptr<Cancel> cancel;
};

struct ServerSlot {
    std::mutex mutex;
    std::optional<RunningServer> server;
};

// Managed state; a run's stdout reader holds a second reference to the slot.
struct Lsp {
    std::shared_ptr<ServerSlot> slot = std::make_shared<ServerSlot>();
    // How long lsp_send waits for a server that does not read its input.
    std::chrono::milliseconds send_timeout{5000};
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

} // namespace korvo_studio_lib::lsp
