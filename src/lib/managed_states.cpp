/*
 * Fills the registry with one default-built object per state; the dispatcher looks up "current",
 * "tasks", "serial" and "lsp" by these names, so both places must change together.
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

} // namespace korvo_studio_lib
