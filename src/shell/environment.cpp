// The engine's environment before it starts, and the process as it started, for a restart.

#include "shell/shell.h"
#include "lib/restart.h"
#include "platform/child_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace korvo_studio_shell {

namespace {

std::vector<std::string> process_arguments;
std::vector<std::string> process_environment;

} // namespace

void remember_process(int argc, char** argv, char** environment)
{
    process_arguments.assign(argv, argv + argc);
    process_environment.clear();
    for (char** entry = environment; entry && *entry; ++entry)
        process_environment.emplace_back(*entry);
}

bool automation_enabled()
{
    const char* value = std::getenv("KORVO_STUDIO_AUTOMATION");
    return value && std::string_view(value) == "1";
}

namespace {

bool has_gpu_render_node()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().starts_with("renderD"))
            return true;
    return false;
}

} // namespace

void prepare_environment()
{
    namespace platform = korvo_studio_lib::platform;
    // These settings are the engine's and the toolkit's: the tools the program starts (korvo,
    // probe-rs, the language server) get the user's environment instead.
    if (!automation_enabled()) {
        platform::unset_own_env("WEBKIT_INSPECTOR_SERVER");
        platform::unset_own_env("WEBKIT_INSPECTOR_HTTP_SERVER");
        // The DMA-BUF renderer costs the web process about 90 MB more than the shared-memory one,
        // and the page does not need it. Setting the variable to 0 brings it back. Automation keeps
        // it: WebDriver screenshots of the workbench never finish without it.
        platform::set_own_env_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    }
    const char* dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    bool dmabuf_renderer = !dmabuf || std::string_view(dmabuf) == "0";
    // Without a GPU the DMA-BUF renderer paints with Skia on Mesa's software GL, whose painting and
    // compositor threads crash the web process now and then; Skia's own CPU painting is the path
    // WebKit keeps for such machines.
    if (dmabuf_renderer && !has_gpu_render_node())
        platform::set_own_env_default("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    if (automation_enabled())
        return;
    // Without that renderer the shell draws no OpenGL of its own on X11, and GDK's probe for it
    // loads the GL driver, a tenth of a second at start. Wayland is left as it is.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* backend = std::getenv("GDK_BACKEND");
    bool x11 = (backend && std::string_view(backend) == "x11") || !wayland || !*wayland;
    if (!dmabuf_renderer && x11)
        platform::set_own_env_default("GDK_GL", "disable");
}

void Builder::Shell::restart()
{
    std::fflush(stdout);
    std::fflush(stderr);
    auto executable = executable_path();
    auto plan = korvo_studio_lib::restart_plan(executable ? executable->string() : process_arguments.at(0),
                                               process_arguments, process_environment);
    if (!korvo_studio_lib::spawn_detached(plan))
        std::fprintf(stderr, "cannot restart %s\n", plan.program.c_str());
    ::_exit(0);
}

} // namespace korvo_studio_shell
