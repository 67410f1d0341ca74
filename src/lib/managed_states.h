#pragma once

#include "lib/state_registry.h"

namespace korvo_studio_lib {

// Registers the program's managed states, each empty, in their fixed order.
void register_managed_states(StateRegistry& registry);

} // namespace korvo_studio_lib
