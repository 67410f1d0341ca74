// Whole writes against a descriptor that takes bytes the way the system may: a few at a time,
// interrupted, or not at all. This binary puts its own write() in front of the C library's.

#include "platform/io.h"

#include "support/fakes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What write() does on the scripted descriptor, one step per call; -1 with EINTR is an
// interruption, 0 a write that accepts nothing; once the script is used up, each call takes all.
int scripted_fd = -1;
std::deque<long> script;
int calls = 0;

} // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
    if (fd != scripted_fd || script.empty() || ++calls > 1000)
        return ::syscall(SYS_write, fd, buffer, size);
    long step = script.front();
    script.pop_front();
    if (step < 0) {
        errno = EINTR;
        return -1;
    }
    if (step == 0)
        return 0;
    return ::syscall(SYS_write, fd, buffer, std::min<size_t>(size, static_cast<size_t>(step)));
}

TEST(WriteAll, WritesEverythingAndFailsOnAWriteThatTakesNothing) {
    struct Case {
        const char* name;
        std::deque<long> script;
        const char* result; // "" for success
        std::string arrived;
        int calls;
    };
    const Case cases[] = {
        {"a few bytes at a time", {2, 1, 3}, "", "abcdefgh", 3},
        {"interrupted, then all", {-1, -1}, "", "abcdefgh", 2},
        {"nothing accepted", {0, 0, 0}, "Input/output error (os error 5)", "", 1},
        {"part, then nothing", {3, 0, 0}, "Input/output error (os error 5)", "abc", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        scripted_fd = pipe_fds[1];
        script = c.script;
        calls = 0;
        auto written = korvo_studio_lib::platform::write_all(pipe_fds[1], "abcdefgh");
        int scripted_calls = calls;
        scripted_fd = -1;
        ::close(pipe_fds[1]);
        std::string arrived = korvo_studio_lib::testing::read_until_quiet(pipe_fds[0], std::chrono::milliseconds(0));
        ::close(pipe_fds[0]);
        EXPECT_EQ(written ? "" : written.error(), c.result);
        EXPECT_EQ(arrived, c.arrived);
        EXPECT_EQ(scripted_calls, c.calls);
    }
}
