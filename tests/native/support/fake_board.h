#pragma once

// A pseudo-terminal standing in for a board or a serial device: the port under test opens the
// slave by name, the test plays the board on the master.

#include "platform/pty.h"
#include "platform/unique_fd.h"
#include "fakes.h"

#include <chrono>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace korvo_studio_lib::testing {

struct FakeBoard {
    platform::UniqueFd master;
    std::string path;

    FakeBoard() {
        auto pair = platform::open_pty(24, 80);
        if (!pair)
            std::abort();
        char name[128];
        if (::ptsname_r(pair->master.fd(), name, sizeof name) != 0)
            std::abort();
        path = name;
        master.reset(::dup(pair->master.fd()));
    }
    void send(std::string_view bytes) const {
        if (::write(master.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::abort();
    }
    std::string receive(std::chrono::milliseconds wait = std::chrono::seconds(2)) const {
        return read_until_quiet(master.get(), wait);
    }
};

} // namespace korvo_studio_lib::testing
