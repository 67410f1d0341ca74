#pragma once

#include "lib/state_registry.h"

#include <chrono>

namespace korvo_studio_lib {

// Registers the program's managed states, each empty, in their fixed order.
void register_managed_states(StateRegistry& registry);

// For the program's quit (and restart): the running task's process group and the language server
// are asked to end at once (SIGTERM, and the end of its input for the server), and whatever of
// them is still running after the grace is killed, so that nothing outlives the window.
void end_activities(StateRegistry& registry, std::chrono::milliseconds grace = std::chrono::milliseconds(500));

} // namespace korvo_studio_lib
