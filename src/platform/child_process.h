#pragma once

// Child processes started safely from a threaded program: everything the child needs is prepared
// before fork, the child makes only async-signal-safe calls, keeps no descriptor but its three
// standard streams, and reports a failed exec (or chdir) back through a close-on-exec pipe, so a
// start either gives a running child or the reason it could not run.

#include "platform/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvo_studio_lib::platform {

// Applied in order on top of this process's environment; a later pair replaces an earlier value of
// the same name (names compared byte for byte).
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Settings this process makes for the libraries inside it (the web engine's), which the programs
// it starts must not inherit: they get the variable as it was before, or not at all. Only before
// any other thread runs. Sets name to value unless it already has one (the user's stays, for all).
void set_own_env_default(const std::string& name, const std::string& value);
// Removes name for this process; children still get the value it had.
void unset_own_env(const std::string& name);

// How a reaped child ended: an exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    int signal = 0;

    bool exited() const { return code.has_value(); }
    bool success() const { return code == 0; }
};

namespace detail {
struct ProcessState;
}
struct SpawnOptions;

// Signals a child for as long as it has not been reaped; afterwards every send fails with ESRCH, so a
// recycled process id is never hit. Safe to use from any thread while another one waits.
class ProcessKiller {
  public:
    std::expected<void, std::string> send(int signal) const;

  private:
    friend class Process;
    explicit ProcessKiller(std::shared_ptr<detail::ProcessState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ProcessState> state_;
};

// A started child. Dropping one that has not been reaped kills it with SIGKILL and reaps it, so no
// error path leaves a zombie behind.
class Process {
  public:
    Process(Process&&) noexcept = default;
    Process& operator=(Process&&) noexcept;
    ~Process();

    pid_t pid() const;
    ProcessKiller killer() const { return ProcessKiller(state_); }
    std::expected<void, std::string> send_signal(int signal) const { return killer().send(signal); }
    // Blocks until the child ends and reaps it.
    std::expected<ExitStatus, std::string> wait();
    // Like wait(), but gives nothing when the child is still running after the timeout.
    std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds timeout);
    bool reaped() const;

  private:
    friend std::expected<Process, std::string> spawn(const SpawnOptions& options);
    explicit Process(std::shared_ptr<detail::ProcessState> state) : state_(std::move(state)) {}
    void end();
    std::shared_ptr<detail::ProcessState> state_;
};

// The low-level start shared by pipes and pseudo-terminals.
struct SpawnOptions {
    std::string program; // a name without a slash is looked up on the child's PATH
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_dir;
    EnvOverrides env;
    int stdio[3] = {-1, -1, -1};   // descriptors that become the child's 0, 1 and 2
    bool new_session = false;      // setsid(): leader of a new session and process group
    int controlling_terminal = -1; // made the controlling terminal after setsid()
};

// Error texts are the system's ("No such file or directory (os error 2)").
std::expected<Process, std::string> spawn(const SpawnOptions& options);

// What a piped child's standard input is connected to.
enum class Stdin { Pipe, Null };

struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_dir;
    EnvOverrides env;
    Stdin stdin_mode = Stdin::Pipe;
};

// A child whose standard streams are pipes (standard input may be the null device instead).
class ChildProcess {
  public:
    static std::expected<ChildProcess, std::string> start(const ChildCommand& command);

    pid_t pid() const { return process_.pid(); }
    // Each pipe end can be taken once; an empty UniqueFd afterwards.
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    std::expected<void, std::string> kill() const;
    std::expected<ExitStatus, std::string> wait() { return process_.wait(); }
    std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds timeout) {
        return process_.wait_for(timeout);
    }
    Process& process() { return process_; }

  private:
    ChildProcess(Process process, UniqueFd in, UniqueFd out, UniqueFd err)
        : process_(std::move(process)), stdin_(std::move(in)), stdout_(std::move(out)),
          stderr_(std::move(err)) {}
    Process process_;
    UniqueFd stdin_, stdout_, stderr_;
};

// Waits until no process of the group is left, or at most until the deadline, and then kills
// what is left of it. A member that has ended counts as gone even before it is reaped.
void end_process_group(pid_t group, std::chrono::steady_clock::time_point deadline);

// Reads a descriptor to its end (interrupted reads are repeated).
std::expected<std::string, std::string> read_to_end(int fd);

struct PipeOutput {
    std::string out;
    std::string err;
};
// Reads two pipes to their ends at the same time, so a child that fills one while the other is
// being read cannot stall.
std::expected<PipeOutput, std::string> read_both_to_end(int out_fd, int err_fd);

} // namespace korvo_studio_lib::platform
