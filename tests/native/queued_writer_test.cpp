// The writer thread behind lsp_send and serial_write, on a real pipe whose reading end the test
// holds (and may leave unread).

#include "platform/files.h"
#include "platform/queued_writer.h"
#include "platform/unique_fd.h"

#include "support/fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

using korvo_studio_lib::platform::QueuedWriter;
using korvo_studio_lib::platform::UniqueFd;
using namespace std::chrono_literals;

namespace {

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            std::abort();
        read.reset(ends[0]);
        write.reset(ends[1]);
        ::fcntl(write.get(), F_SETFL, O_NONBLOCK);
    }
    int unread() const {
        int count = 0;
        ::ioctl(read.get(), FIONREAD, &count);
        return count;
    }
};

// Writes everything, waiting as long as it takes unless the cancel fires.
QueuedWriter::WriteAll write_to(int fd) {
    return [fd](std::string_view bytes, int cancel) -> std::expected<void, std::string> {
        while (!bytes.empty()) {
            ssize_t count = ::write(fd, bytes.data(), bytes.size());
            if (count > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(count));
                continue;
            }
            if (errno != EAGAIN && errno != EINTR)
                return std::unexpected(korvo_studio_lib::platform::os_error_text(errno));
            pollfd entries[2] = {{fd, POLLOUT, 0}, {cancel, POLLIN, 0}};
            ::poll(entries, 2, -1);
            if (entries[1].revents)
                return std::unexpected("cancelled");
        }
        return {};
    };
}

template <typename Check> bool wait_until(Check check) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
        if (check())
            return true;
    return check();
}

TEST(QueuedWriter, WritesInOrderAndRefusesWhatIsOverItsBound) {
    Pipe pipe;
    auto writer = QueuedWriter::start(write_to(pipe.write.get()), [](const std::string&) {}, 1000);
    ASSERT_TRUE(writer);
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        std::string piece(40, static_cast<char>('a' + i));
        ASSERT_EQ((*writer)->push(piece), QueuedWriter::Push::Queued);
        expected += piece;
    }
    std::string written;
    ASSERT_TRUE(wait_until([&] {
        written += korvo_studio_lib::testing::read_until_quiet(pipe.read.get(), 10ms);
        return written.size() >= expected.size();
    }));
    EXPECT_EQ(written, expected);
    EXPECT_EQ((*writer)->push(std::string(1001, 'x')), QueuedWriter::Push::Full);
    EXPECT_EQ((*writer)->push(std::string(1000, 'x')), QueuedWriter::Push::Queued);
}

// The reader of the pipe has stopped: the write waits in the writer's thread, and stopping the
// writer calls that wait off instead of waiting with it.
TEST(QueuedWriter, StoppingCallsOffAStalledWrite) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    auto writer = QueuedWriter::start(write_to(pipe.write.get()), [](const std::string&) {}, 1u << 20);
    ASSERT_TRUE(writer);
    ASSERT_EQ((*writer)->push(std::string(512u << 10, 'x')), QueuedWriter::Push::Queued);
    ASSERT_TRUE(wait_until([&] { return pipe.unread() >= 65536; })) << pipe.unread();
    auto stopped = std::async(std::launch::async, [&] { writer->reset(); });
    bool ended = stopped.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended)
        pipe.read.reset(); // lets the write fail, so the writer can be joined after all
}

// A failed write is reported once, from the writer's thread, which may drop the writer there.
TEST(QueuedWriter, AFailedWriteIsReportedOnceAndEndsTheWriting) {
    std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    auto holder = std::make_shared<std::unique_ptr<QueuedWriter>>();
    std::atomic<int> reports{0};
    std::promise<std::string> reported;
    auto started = QueuedWriter::start(
        write_to(pipe.write.get()),
        [&, holder](const std::string& error) {
            if (reports++ == 0) {
                EXPECT_EQ((*holder)->push("after"), QueuedWriter::Push::Failed);
                EXPECT_EQ((*holder)->failure(), error);
                holder->reset();
                reported.set_value(error);
            }
        },
        1u << 20);
    ASSERT_TRUE(started);
    *holder = std::move(*started);
    QueuedWriter* writer = holder->get();
    pipe.read.reset();
    ASSERT_EQ(writer->push("one"), QueuedWriter::Push::Queued);
    auto error = reported.get_future();
    ASSERT_EQ(error.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(error.get(), "Broken pipe (os error 32)");
    EXPECT_EQ(reports.load(), 1);
}

} // namespace
