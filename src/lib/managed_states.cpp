/*
 * Creates the program's long-lived states and, at quit or restart, ends the task and language
 * server kept in two of them.
 */
#include "lib/managed_states.h"

#include "chips/catalog.h"
#include "lsp/lsp.h"
#include "project/current.h"
#include "serial/serial.h"
#include "task/task.h"

namespace korvo_studio_lib {

void register_managed_states(StateRegistry& registry)
{
    registry.manage(std::make_unique<project::Current>(), "current");
    registry.manage(std::make_unique<task::Tasks>(), "tasks");
    registry.manage(std::make_unique<serial::Serial>(), "serial");
    registry.manage(std::make_unique<lsp::Lsp>(), "lsp");
    registry.manage(std::make_unique<chips::Catalog>(), "catalog");
}

void end_activities(StateRegistry& registry, std::chrono::milliseconds grace)
{
    // One deadline serves both. They are asked first and waited for afterwards, so their grace
    // overlaps: if the task uses 300 of 500 ms, the server has 200 left.
    auto deadline = std::chrono::steady_clock::now() + grace;
    auto group = task::ask_task_to_end(registry.get<task::Tasks>("tasks"));
    auto server = lsp::ask_server_to_end(registry.get<lsp::Lsp>("lsp"));
    if (group)
        platform::end_process_group(*group, deadline);
    if (server)
        lsp::end_server(*server, deadline);
}

} // namespace korvo_studio_lib
