#pragma once

// A fixture for tests that drive commands through the dispatcher: a temporary folder, an
// application whose configuration folder lives in it, and the program's managed states.

#include "lib/managed_states.h"
#include "fakes.h"

#include <gtest/gtest.h>

namespace korvo_studio_lib::testing {

class CommandFixture : public ::testing::Test {
protected:
    TempDir folder;
    FakeApplication app;
    std::filesystem::path config = folder / "config";

    CommandFixture()
    {
        app.config = config;
        register_managed_states(app.registry);
    }

    // The command's reply; "unhandled" when the dispatcher did not take the name.
    Reply call(const std::string& name, const Json& args)
    {
        auto reply = invoke(app, name, args.dump());
        if (!reply)
            return std::unexpected("unhandled");
        return *reply;
    }
};

} // namespace korvo_studio_lib::testing
