/*
 * Starts programs with fork and execve, follows them until they are reaped, and drains their
 * pipes. ChildProcess::start makes the pipes and hands their child ends to spawn, which builds the
 * arguments, environment and candidate paths before forking; run_child then uses only that
 * prepared memory. A Process and its ProcessKillers share one ProcessState, whose mutex orders
 * signalling against reaping. Changes this process makes to its own environment are recorded
 * before they are made, so that build_environment can undo them for children.
 */
#include "platform/child_process.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvo_studio_lib::platform {

namespace detail {

// Shared by a Process and the killers taken from it, so a killer may outlive the Process. pid is
// set once in spawn, before the state is shared; reaped only goes from false to true, and is read
// and written under the mutex.
struct ProcessState {
    pid_t pid = -1;
    mutable std::mutex mutex;
    bool reaped = false;
};

} // namespace detail

namespace {

// A NULL-terminated array of C strings that owns its storage.
class CStringArray {
  public:
    void add(std::string text) { storage_.push_back(std::move(text)); }
    // Rebuilds the pointers on each call. They point into the stored strings, so adding or
    // changing an item afterwards makes the returned array stale; call this last, as spawn does.
    char* const* data() {
        pointers_.clear();
        for (auto& text : storage_)
            pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
        return pointers_.data();
    }
    std::vector<std::string>& items() { return storage_; }

  private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

// Each variable changed by set_own_env_default or unset_own_env, with its earlier value.
std::vector<std::pair<std::string, std::optional<std::string>>>& own_env_changes() {
    static std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    return changes;
}

// Must run before the variable is changed, because it reads the current value. Only the first
// change of a name is recorded, so a second one cannot replace the value from before with one this
// process set itself. A variable that was not set is recorded as nullopt, which is not the same as
// set but empty.
void record_own_env_change(const std::string& name) {
    for (const auto& [changed, before] : own_env_changes())
        if (changed == name)
            return;
    const char* before = std::getenv(name.c_str());
    own_env_changes().emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
}

// Builds the child's environment in three steps: copy the current entries except those this
// process changed, put back the earlier values of those, then apply the overrides. The overrides
// come last so that they also win over a restored value.
CStringArray build_environment(const EnvOverrides& overrides) {
    CStringArray environment;
    auto& items = environment.items();
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view item(*entry);
        bool own = std::any_of(own_env_changes().begin(), own_env_changes().end(), [&](const auto& change) {
            // The '=' must follow the name directly, so a change to "LANG" does not also drop
            // "LANGUAGE=en".
            return item.size() > change.first.size() && item.starts_with(change.first) &&
                   item[change.first.size()] == '=';
        });
        if (!own)
            items.emplace_back(item);
    }
    for (const auto& [name, before] : own_env_changes())
        if (before)
            items.push_back(name + "=" + *before);
    for (const auto& [name, value] : overrides) {
        std::string prefix = name + "=";
        bool replaced = false;
        for (auto& item : items)
            if (item.starts_with(prefix)) {
                item = prefix + value;
                replaced = true;
                break;
            }
        if (!replaced)
            items.push_back(prefix + value);
    }
    return environment;
}

} // namespace

void set_own_env_default(const std::string& name, const std::string& value) {
    // A variable that is set but empty counts as set and is left alone, without a record.
    if (std::getenv(name.c_str()))
        return;
    record_own_env_change(name);
    ::setenv(name.c_str(), value.c_str(), 0);
}

void unset_own_env(const std::string& name) {
    record_own_env_change(name);
    ::unsetenv(name.c_str());
}

namespace {

// Gives an empty string both for a missing variable and for an empty one; exec_candidates looks
// for PATH separately to tell the two apart.
std::string environment_value(std::vector<std::string>& items, std::string_view name) {
    std::string prefix = std::string(name) + "=";
    for (const auto& item : items)
        if (item.starts_with(prefix))
            return item.substr(prefix.size());
    return {};
}

// The paths execve is tried on, in order: a name without a slash is searched on the PATH of the
// child's own environment. Unlike execvp, empty and relative entries are skipped: they name the
// child's working directory, which is often an opened project, and a project must not be able to
// ship a program that runs in place of a tool.
std::vector<std::string> exec_candidates(const std::string& program, std::vector<std::string>& environment) {
    // Taken as it stands and not made absolute. A relative path such as "tools/run" is therefore
    // resolved by execve after the child's chdir, against the child's working directory.
    if (program.find('/') != std::string::npos)
        return {program};
    bool has_path = false;
    for (const auto& item : environment)
        if (item.starts_with("PATH="))
            has_path = true;
    std::string search = has_path ? environment_value(environment, "PATH") : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> candidates;
    std::string_view rest = search;
    // With PATH "/usr/bin::bin:/bin" and the program "git" this gives "/usr/bin/git" and
    // "/bin/git"; the empty entry and "bin" are passed over. A PATH without an absolute entry
    // gives no candidates, and run_child then reports ENOENT.
    while (true) {
        std::size_t end = rest.find(':');
        std::string_view directory = rest.substr(0, end);
        if (directory.starts_with('/')) {
            std::string candidate(directory);
            candidate += '/';
            candidate += program;
            candidates.push_back(std::move(candidate));
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return candidates;
}

// Async-signal-safe from here on: the child side of spawn().
[[noreturn]] void fail_in_child(int report_fd, int error) {
    // One int is far below the size a pipe writes atomically, so the parent reads either the whole
    // number or nothing. _exit skips the exit handlers and stdio buffers copied from the parent,
    // which would otherwise run or be flushed twice.
    while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

void close_from(unsigned first, unsigned last, int fallback_limit) {
    // An empty range is normal: with report_fd 3 the first call asks for 3 to 2.
    if (first > last)
        return;
    if (::syscall(SYS_close_range, first, last, 0) == 0)
        return;
    // Reached when close_range fails, for instance on a kernel that does not have it. last can be
    // the largest unsigned value, so the limit keeps the loop finite.
    for (long fd = first; fd <= static_cast<long>(last) && fd < fallback_limit; ++fd)
        ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(const SpawnOptions& options, int report_fd, char* const* argv, char* const* envp,
                            const std::vector<const char*>& candidates, const char* working_dir,
                            int fd_limit) {
    // Ignored signals and the blocked mask survive exec; the child starts with neither.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        sigaction(signal, &standard, nullptr);

    // setsid has to come before TIOCSCTTY, since only a session leader can acquire a controlling
    // terminal.
    if (options.new_session && ::setsid() < 0)
        fail_in_child(report_fd, errno);
    if (options.controlling_terminal >= 0 && ::ioctl(options.controlling_terminal, TIOCSCTTY, 0) < 0)
        fail_in_child(report_fd, errno);

    // Move the sources out of 0-2 first so that one dup2 cannot overwrite another's source.
    int sources[3];
    // With stdio {1, 0, -1}, a direct dup2(1, 0) would destroy the old 0 before it is copied to 1.
    // Moving also matters when a source already has its target number: dup2 onto itself would
    // leave its close-on-exec flag as it was, while a real copy has the flag cleared. A negative
    // entry leaves the inherited stream in place.
    for (int i = 0; i < 3; ++i) {
        sources[i] = options.stdio[i];
        if (sources[i] >= 0 && sources[i] < 3) {
            sources[i] = ::fcntl(sources[i], F_DUPFD, 3);
            if (sources[i] < 0)
                fail_in_child(report_fd, errno);
        }
    }
    for (int i = 0; i < 3; ++i)
        if (sources[i] >= 0 && ::dup2(sources[i], i) < 0)
            fail_in_child(report_fd, errno);

    // Closes what lies on both sides of the report pipe, including the copies made above. The pipe
    // itself stays open for a later failure and is closed by a successful execve.
    close_from(3, static_cast<unsigned>(report_fd) - 1, fd_limit);
    close_from(static_cast<unsigned>(report_fd) + 1, ~0U, fd_limit);

    if (working_dir && ::chdir(working_dir) < 0)
        fail_in_child(report_fd, errno);

    // Stands when there are no candidates at all.
    int error = ENOENT;
    bool denied = false;
    for (const char* candidate : candidates) {
        ::execve(candidate, argv, envp);
        // execve returns only on failure. Errors that mean "not here" move on to the next
        // candidate, as does EACCES, which is remembered; anything else, such as ENOEXEC, ends the
        // search.
        error = errno;
        if (error == EACCES)
            denied = true;
        else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                 error != ETIMEDOUT)
            break;
    }
    // A file that was found but refused says more than a later miss: EACCES followed by ENOENT is
    // reported as EACCES.
    fail_in_child(report_fd, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

ExitStatus exit_status_from(int status) {
    ExitStatus result;
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

} // namespace

std::expected<void, std::string> ProcessKiller::send(int signal) const {
    if (!state_)
        return std::unexpected(os_error_text(ESRCH));
    // The lock is held across kill as well as the check, so wait() cannot reap the child, and free
    // its id, between the two.
    std::lock_guard lock(state_->mutex);
    if (state_->reaped)
        return std::unexpected(os_error_text(ESRCH));
    if (::kill(state_->pid, signal) < 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

// Ends the child held so far before taking over the new one. The check for self-assignment keeps
// that from killing the very child being assigned. The moved-from Process has no state and its
// destructor does nothing.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        end();
        state_ = std::move(other.state_);
    }
    return *this;
}

Process::~Process() {
    end();
}

// SIGKILL cannot be caught or ignored, so the wait that follows is normally short, but it does
// block until the child has ended.
void Process::end() {
    if (!state_ || reaped())
        return;
    (void)send_signal(SIGKILL);
    (void)wait();
}

pid_t Process::pid() const {
    return state_ ? state_->pid : -1;
}

bool Process::reaped() const {
    if (!state_)
        return true;
    std::lock_guard lock(state_->mutex);
    return state_->reaped;
}

std::expected<ExitStatus, std::string> Process::wait() {
    if (!state_)
        return std::unexpected(os_error_text(ECHILD));
    {
        std::lock_guard lock(state_->mutex);
        if (state_->reaped)
            return std::unexpected(os_error_text(ECHILD));
    }
    // Wait without reaping, then reap under the lock: a killer either sees the child unreaped (a
    // zombie at worst, which ignores the signal) or sees it reaped, never a recycled id.
    siginfo_t info{};
    // The lock is not held here, so killers can still send signals while this blocks. WNOWAIT
    // leaves the child as a zombie, which keeps its id taken until waitpid below.
    while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR)
            return std::unexpected(os_error_text(errno));
    }
    std::lock_guard lock(state_->mutex);
    int status = 0;
    while (::waitpid(state_->pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(os_error_text(errno));
    }
    state_->reaped = true;
    return exit_status_from(status);
}

std::expected<std::optional<ExitStatus>, std::string> Process::wait_for(std::chrono::milliseconds timeout) {
    if (!state_)
        return std::unexpected(os_error_text(ECHILD));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A pidfd becomes readable when the process ends, so poll wakes at once. Where it cannot be
    // opened, the loop looks again at least every 5 ms instead.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, state_->pid, 0)));
    while (true) {
        // Cleared on each round: with WNOHANG a child that is still running is a success too, and
        // si_pid staying 0 tells it apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT | WNOHANG) < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        // Checked before the deadline, so a timeout of zero still picks up a child that has
        // already ended.
        if (info.si_pid != 0)
            return wait();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::optional<ExitStatus>{};
        if (pidfd) {
            pollfd entry{pidfd.get(), POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

std::expected<Process, std::string> spawn(const SpawnOptions& options) {
    if (options.program.empty())
        return std::unexpected(os_error_text(ENOENT));

    CStringArray argv;
    // The child sees the program as the caller wrote it in argv[0], not the candidate path that
    // was found.
    argv.add(options.program);
    for (const auto& arg : options.args)
        argv.add(arg);
    CStringArray environment = build_environment(options.env);
    std::vector<std::string> candidate_storage = exec_candidates(options.program, environment.items());
    std::vector<const char*> candidates;
    for (const auto& candidate : candidate_storage)
        candidates.push_back(candidate.c_str());
    std::string working_dir = options.working_dir ? options.working_dir->string() : std::string();
    const char* working_dir_text = options.working_dir ? working_dir.c_str() : nullptr;
    char* const* argv_data = argv.data();
    char* const* envp_data = environment.data();
    long open_max = ::sysconf(_SC_OPEN_MAX);
    // Only used when close_range fails. An unknown or very large limit is replaced by 65536 to
    // bound the number of close calls.
    int fd_limit = open_max > 0 && open_max < 1 << 20 ? static_cast<int>(open_max) : 1 << 16;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0)
        return std::unexpected(os_error_text(errno));
    UniqueFd report_read(report[0]), report_write(report[1]);

    pid_t pid = ::fork();
    if (pid < 0)
        return std::unexpected(os_error_text(errno));
    if (pid == 0)
        run_child(options, report_write.get(), argv_data, envp_data, candidates, working_dir_text, fd_limit);

    // The parent's copy must go before the read below, which otherwise would never see the end of
    // the pipe after a successful exec.
    report_write.reset();
    auto state = std::make_shared<detail::ProcessState>();
    state->pid = pid;
    // Owns the child from here on, so an early return still kills and reaps it.
    Process process(state);

    int error = 0;
    ssize_t count;
    while ((count = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    // A full int is the errno of a failed step in the child, which is exiting and is reaped here.
    // End of file means execve succeeded and closed the pipe.
    if (count == static_cast<ssize_t>(sizeof error)) {
        (void)process.wait();
        return std::unexpected(os_error_text(error));
    }
    return process;
}

std::expected<ChildProcess, std::string> ChildProcess::start(const ChildCommand& command) {
    auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) -> std::expected<void, std::string> {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0)
            return std::unexpected(os_error_text(errno));
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        return {};
    };
    UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
    if (command.stdin_mode == Stdin::Pipe) {
        if (auto made = make_pipe(in_read, in_write); !made)
            return std::unexpected(made.error());
    } else {
        in_read.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!in_read)
            return std::unexpected(os_error_text(errno));
    }
    if (auto made = make_pipe(out_read, out_write); !made)
        return std::unexpected(made.error());
    if (auto made = make_pipe(err_read, err_write); !made)
        return std::unexpected(made.error());

    SpawnOptions options;
    options.program = command.program;
    options.args = command.args;
    options.working_dir = command.working_dir;
    options.env = command.env;
    options.stdio[0] = in_read.get();
    options.stdio[1] = out_write.get();
    options.stdio[2] = err_write.get();
    auto process = spawn(options);
    if (!process)
        return std::unexpected(process.error());
    // Only the parent's ends are kept. The child's ends are dropped on return, so reading its
    // output can reach the end once the child side has closed it.
    return ChildProcess(std::move(*process), std::move(in_write), std::move(out_read), std::move(err_read));
}

std::expected<void, std::string> ChildProcess::kill() const {
    return process_.send_signal(SIGKILL);
}

namespace {

// Whether a live (not yet ended) process belongs to the group.
bool group_alive(pid_t group) {
    // Signal 0 only tests for the group, and succeeds even when nothing but zombies is left, hence
    // the look at each member's state in /proc.
    if (::kill(-group, 0) < 0)
        return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // pid (comm) state ppid pgrp ...; the name may hold spaces and parentheses.
        std::size_t close = stat.rfind(')');
        // Also covers a process that vanished during the scan, whose line stays empty.
        if (close == std::string::npos)
            continue;
        // For "12 (a) b) S 1 12" the last ')' ends the name, and two characters further on the
        // fields read S, 1 and 12.
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0, process_group = 0;
        fields >> state >> parent >> process_group;
        if (process_group == group && state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

} // namespace

// Expects a group id above 1: negated for kill, 0 would mean the caller's own group and 1 nearly
// every process. A deadline already past still allows one look before SIGKILL. The function does
// not wait for the killed members or reap them.
void end_process_group(pid_t group, std::chrono::steady_clock::time_point deadline) {
    while (group_alive(group)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-group, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::expected<std::string, std::string> read_to_end(int fd) {
    std::string content;
    char buffer[8192];
    while (true) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        // A pipe ends only when its last write end is closed, so a descendant that inherited it
        // can keep this waiting after the child has ended.
        if (count == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

std::expected<PipeOutput, std::string> read_both_to_end(int out_fd, int err_fd) {
    PipeOutput output;
    pollfd entries[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* targets[2] = {&output.out, &output.err};
    char buffer[8192];
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: poll also reports a hang-up or error
            // unasked, and the read turns that into end of file or an errno.
            if (entries[i].fd < 0 || entries[i].revents == 0)
                continue;
            ssize_t count = ::read(entries[i].fd, buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return std::unexpected(os_error_text(errno));
            }
            if (count == 0) {
                // poll skips negative descriptors and gives them no events, so the finished pipe
                // drops out while the other is still read.
                entries[i].fd = -1;
                --open_count;
            } else {
                targets[i]->append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
    return output;
}

} // namespace korvo_studio_lib::platform
