/*
 * Matches the argument list against a few fixed command shapes and passes each on to the code that
 * does the work. Plain output ends with 0, arguments that fit no shape print the usage text to
 * standard error and end with 2, and build and lsp return their worker's own code. A build takes
 * its settings from the current directory and the environment, after its signal handling has been
 * reset; the language server ignores SIGPIPE instead and talks over descriptors 0, 1 and 2.
 */
#include "cli.h"

#include "build.h"
#include "catalog.h"
#include "lsp_server.h"

#include "platform/io.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvo_standin {

namespace {

constexpr const char* usage =
    "usage: korvo chips [--json]\n"
    "       korvo build NAME.kpj\n"
    "       korvo lsp --stdio NAME.kpj\n"
    "       korvo --version\n"
    "This is the development stand-in of korvo: it knows the chips, checks projects and writes a\n"
    "placeholder firmware, and runs a language server. It does not compile for real.\n";

// A failed write to the stand-in's own output has nowhere to be reported.
void write_all(int fd, std::string_view text) { (void)korvo_studio_lib::platform::write_all(fd, text); }

int usage_error() {
    write_all(2, usage);
    return 2;
}

// A parent that ignores these would otherwise hand that on through exec, and the build could
// not be stopped.
void restore_default_signals() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        std::signal(signal, SIG_DFL);
    // Default handlers are not enough: the signal mask also survives exec, and a blocked SIGTERM
    // would stay pending instead of ending the build.
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

unsigned delay_from_environment() {
    const char* text = std::getenv("KORVO_STANDIN_DELAY_MS");
    if (!text || !*text)
        return 0;
    // Trailing text or a value above 60000 means no pause: "250" gives 250, while "250ms" stops at
    // the m and "60001" is over the limit, so both give 0.
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end == '\0' && value <= 60000 ? static_cast<unsigned>(value) : 0;
}

} // namespace

int run_cli(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version") {
        write_all(1, "korvo " + std::string(version) + " (development stand-in)\n");
        return 0;
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        write_all(1, usage);
        return 0;
    }
    if (!args.empty() && args[0] == "chips") {
        if (args.size() == 1) {
            write_all(1, catalog_table());
            return 0;
        }
        if (args.size() == 2 && args[1] == "--json") {
            write_all(1, catalog_json().dump(2) + "\n");
            return 0;
        }
        return usage_error();
    }
    if (args.size() == 2 && args[0] == "build") {
        restore_default_signals();
        BuildRequest request;
        std::error_code error;
        request.directory = std::filesystem::current_path(error);
        request.kpj_name = args[1];
        const char* term = std::getenv("TERM");
        request.colour = term && *term && std::string_view(term) != "dumb";
        if (const char* toolchain = std::getenv("KORVO_TOOLCHAIN"); toolchain && *toolchain)
            request.toolchain = toolchain;
        request.step_delay_ms = delay_from_environment();
        request.write = [](std::string_view text) { write_all(1, text); };
        return run_build(request);
    }
    if (args.size() == 3 && args[0] == "lsp" && args[1] == "--stdio") {
        // With SIGPIPE ignored, writing to a client that has gone fails with an error instead of
        // killing the process.
        std::signal(SIGPIPE, SIG_IGN);
        LspOptions options;
        std::error_code error;
        options.root = std::filesystem::current_path(error);
        options.kpj_name = args[2];
        char exe[4096];
        // readlink adds no terminating zero, so the path is cut to the returned length. The stub
        // is looked for beside the executable.
        const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (length > 0)
            options.stub_path =
                std::filesystem::path(std::string(exe, static_cast<std::size_t>(length))).parent_path() /
                "korvo.pyi";
        return run_lsp(options, 0, 1, 2);
    }
    return usage_error();
}

} // namespace korvo_standin
