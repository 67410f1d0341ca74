/*
 * Describes a fresh start of the program and launches it. restart_plan settles program, arguments
 * and environment, and spawn_detached forks and executes that plan. The parent learns the outcome
 * through a close-on-exec pipe: end of file counts as started, an errno value as failed.
 */
#include "lib/restart.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvo_studio_lib {

RestartPlan restart_plan(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment)
{
    RestartPlan plan{executable, arguments, environment};
    // The prefix is 9 characters, so "APPIMAGE=/opt/a" yields "/opt/a"; an empty value changes
    // nothing, and a later entry replaces an earlier one.
    for (const auto& entry : environment)
        if (entry.starts_with("APPIMAGE=") && entry.size() > 9)
            plan.program = entry.substr(9);
    if (plan.arguments.empty())
        plan.arguments.push_back(plan.program);
    return plan;
}

bool spawn_detached(const RestartPlan& plan)
{
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<char*> argv, envp;
    for (const auto& argument : plan.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : plan.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // Ignored signals and the blocked mask survive exec, so both are reset for the new
        // program.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            ::sigaction(signal_number, &action, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Keep 0-2 and the report pipe (closed by exec); close everything else.
        int keep = report[1];
        if (keep > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0)
            for (int fd = 3; fd < keep; ++fd)
                ::close(fd);
        if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0)
            for (int fd = keep + 1; fd < 65536; ++fd)
                ::close(fd);
        ::execve(plan.program.c_str(), argv.data(), envp.data());
        int error_number = errno;
        (void)!::write(report[1], &error_number, sizeof error_number);
        ::_exit(127);
    }
    ::close(report[1]);
    // A successful exec closes the child's write end, so the read returns 0; a failed one delivers
    // the errno bytes. The parent's own write end must already be closed, or the read would never
    // see end of file.
    int error_number = 0;
    ssize_t count;
    do
        count = ::read(report[0], &error_number, sizeof error_number);
    while (count < 0 && errno == EINTR);
    ::close(report[0]);
    return count == 0;
}

} // namespace korvo_studio_lib
