// Process entry: makes the standard descriptors valid, ignores SIGPIPE, catches stack overflow,
// then hands over to run(). The program interprets no arguments.

#include "lib/run.h"
#include "shell/webview_app.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

std::uintptr_t stack_low = 0;
std::uintptr_t stack_high = 0;

void ensure_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free number, which is this one.
        if (::open("/dev/null", O_RDWR) != fd)
            std::abort();
    }
}

void on_fault(int signal_number, siginfo_t* info, void*)
{
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    constexpr std::uintptr_t guard = 1u << 16;
    if (stack_low && address + guard >= stack_low && address < stack_high) {
        static const char message[] = "\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n";
        (void)!::write(2, message, sizeof message - 1);
        std::abort();
    }
    // Any other fault: let it end the process the usual way.
    ::signal(signal_number, SIG_DFL);
}

void install_stack_overflow_handler()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* base = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
            stack_low = reinterpret_cast<std::uintptr_t>(base);
            stack_high = stack_low + size;
        }
        pthread_attr_destroy(&attributes);
    }
    static char alternate[1 << 16];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
    ::sigaction(SIGBUS, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    ensure_standard_descriptors();
    ::signal(SIGPIPE, SIG_IGN);
    install_stack_overflow_handler();
    korvo_studio_shell::remember_process(argc, argv, environ);
    korvo_studio_shell::prepare_environment();
    korvo_studio_lib::run();
    return 0;
}
