#pragma once

namespace korvo_studio_lib {

// Configures, builds and runs the application; returns when the event loop has ended.
void run();

} // namespace korvo_studio_lib
