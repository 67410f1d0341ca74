#pragma once

// Pseudo-terminals: a master/slave pair of a given size and a command started on the slave as the
// leader of a new session, with the slave as its controlling terminal and standard streams.

#include "platform/child_process.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvo_studio_lib::platform {

class PtyMaster {
  public:
    explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    // A second descriptor on the master for a reader thread.
    std::expected<UniqueFd, std::string> try_clone_reader() const;
    // Pixel sizes are always 0. The error is the system's text.
    std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols) const;

  private:
    UniqueFd fd_;
};

struct PtyPair {
    PtyMaster master;
    UniqueFd slave;
};

std::expected<PtyPair, std::string> open_pty(std::uint16_t rows, std::uint16_t cols);

struct PtyCommand {
    std::string program; // a name without a slash is looked up on the child's PATH
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_dir;
    EnvOverrides env; // on top of this process's environment, later pairs win

    void set_env(std::string name, std::string value) { env.emplace_back(std::move(name), std::move(value)); }
};

// Can signal the child after the child object has moved to a waiting thread.
class PtyKiller {
  public:
    explicit PtyKiller(ProcessKiller killer) : killer_(std::move(killer)) {}
    // Sends SIGHUP to the child once; does not wait.
    std::expected<void, std::string> kill() const;

  private:
    ProcessKiller killer_;
};

class PtyChild {
  public:
    explicit PtyChild(Process process) : process_(std::move(process)) {}

    // Also the id of the child's process group and session.
    pid_t pid() const { return process_.pid(); }
    PtyKiller killer() const { return PtyKiller(process_.killer()); }
    std::expected<ExitStatus, std::string> wait() { return process_.wait(); }

  private:
    Process process_;
};

// The caller closes its copy of the slave right after, so that the master sees the end of the
// output once the child side has closed the terminal.
std::expected<PtyChild, std::string> spawn_on_pty(const PtyCommand& command, const UniqueFd& slave);

} // namespace korvo_studio_lib::platform
