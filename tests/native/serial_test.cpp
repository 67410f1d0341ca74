/*
 * Tests the serial connection from the caller's side: listing ports, then opening, writing and
 * closing through a Serial state while a fake board plays the device and a sink records the
 * messages a page would get. Bytes from the board arrive as "data" messages on the connection's
 * own threads, so the helpers poll the sink instead of reading it once. A connection that fails
 * ends with a single "lost" message, while one closed or replaced on request ends without any. The
 * last test holds back acknowledgements to check what is kept and what is dropped when the page is
 * slow.
 */
#include "serial/serial.h"

#include "support/fake_board.h"
#include "support/fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>

using namespace korvo_studio_lib;
using korvo_studio_lib::testing::FakeBoard;
using korvo_studio_lib::testing::RecordingSink;
using namespace std::chrono_literals;

namespace {

// Joins the "data" messages in order and skips the other kinds. Each byte travels as a JSON
// number, so 255 comes back as the byte 0xff and zeros survive.
std::string received_bytes(const RecordingSink& sink) {
    std::string bytes;
    for (const auto& message : sink.messages())
        if (message["kind"] == "data")
            for (const auto& byte : message["bytes"])
                bytes.push_back(static_cast<char>(byte.get<int>()));
    return bytes;
}

// Polls for up to 400 x 5 ms, about 2 s, as the bytes may be spread over several messages. The
// match is exact: once a surplus byte has arrived, this can only time out.
bool wait_for_bytes(const RecordingSink& sink, const std::string& expected) {
    for (int i = 0; i < 400; ++i) {
        if (received_bytes(sink) == expected)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Waits until the test holds the only reference to the sink, so no thread can send to it any more.
bool wait_for_release(const std::shared_ptr<RecordingSink>& sink) {
    // Up to 10 s. The parameter is a reference so that the call adds no count of its own; a caller
    // that keeps a second copy would never see 1.
    for (int i = 0; i < 2000 && sink.use_count() > 1; ++i)
        std::this_thread::sleep_for(5ms);
    return sink.use_count() == 1;
}

std::size_t count_kind(const RecordingSink& sink, const std::string& kind) {
    std::size_t count = 0;
    // The comparison adds 1 or 0.
    for (const auto& message : sink.messages())
        count += message["kind"] == kind;
    return count;
}

// Copies by the view's size, so zero bytes inside the text are kept.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

} // namespace

TEST(SerialPorts, OrderAndDescriptions) {
    using platform::PortInfo;
    using platform::PortType;
    std::vector<PortInfo> ports = {
        {"/dev/rfcomm0", PortType::Bluetooth, {}},
        {"/dev/ttyUSB1", PortType::Usb, {0x10C4, 0xEA60, std::nullopt, "Silicon Labs", std::nullopt}},
        {"/dev/tty.usbmodem1", PortType::Usb, {0x0483, 0x374B, std::nullopt, std::nullopt, "STLink"}},
        {"/dev/ttyS0", PortType::Other, {}},
        {"/dev/ttyACM0", PortType::Usb, {0x0483, 0x374B, std::nullopt, "STMicroelectronics", "STLink"}},
        {"/dev/ttyACM", PortType::Usb, {0x0483, 0x0001, std::nullopt, std::nullopt, std::nullopt}},
        {"/dev/ttyS4", PortType::Pci, {}},
    };
    // USB ports come first, then the rest, each group by name, so /dev/ttyACM precedes
    // /dev/ttyACM0. The /dev/tty.usbmodem1 entry is left out. A USB description prefers the
    // product name, falls back to the manufacturer, and ends with both ids as four upper-case hex
    // digits: 0x0001 shows as 0001.
    EXPECT_EQ(serial::port_entries(ports), Json::parse(R"json([
        {"name": "/dev/ttyACM", "description": "(0483:0001)"},
        {"name": "/dev/ttyACM0", "description": "STLink (0483:374B)"},
        {"name": "/dev/ttyUSB1", "description": "Silicon Labs (10C4:EA60)"},
        {"name": "/dev/rfcomm0", "description": "Bluetooth"},
        {"name": "/dev/ttyS0", "description": ""},
        {"name": "/dev/ttyS4", "description": ""}
    ])json"));
}

TEST(SerialPorts, ListsThisMachine) {
    // What sysfs says of this machine's ttys, judged without udev: those with a parent device are
    // ports, except legacy 8250 entries that cannot be opened. USB ports need udev's properties
    // to be judged and are left out of the comparison.
    std::set<std::string> expected, unjudged;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/tty")) {
        std::string name = entry.path().filename().string();
        std::error_code error;
        auto device = std::filesystem::canonical(entry.path() / "device", error);
        // No parent device, as with virtual consoles, means no port. The exception is rfcomm,
        // which may be listed without a parent and so cannot be judged here.
        if (error) {
            if (name.starts_with("rfcomm"))
                unjudged.insert("/dev/" + name);
            continue;
        }
        // Climbs past the serial-base devices of newer kernels to the one that carries the real
        // subsystem and driver. A failed read_symlink returns an empty path, so a directory
        // without the link ends the climb as well.
        std::filesystem::path owner = device;
        while (owner.has_parent_path() && owner != "/sys/devices" &&
               std::filesystem::read_symlink(owner / "subsystem", error).filename() == "serial-base")
            owner = owner.parent_path();
        std::string subsystem = std::filesystem::read_symlink(owner / "subsystem", error).filename().string();
        // Without a driver link this is empty, which counts as not serial8250: such a port is
        // expected without being opened. Only the legacy driver's entries reach the open in the
        // last branch below.
        std::string driver = std::filesystem::read_symlink(owner / "driver", error).filename().string();
        std::string node = "/dev/" + name;
        if (subsystem.starts_with("usb") || device.string().find("/usb") != std::string::npos)
            unjudged.insert(node);
        else if (!std::filesystem::exists(node))
            continue;
        else if (driver != "serial8250" || platform::SerialPort::open(node, 9600))
            expected.insert(node);
    }

    // The ports opened above were temporaries and are closed by now. One still held would be
    // refused to the listing's own attempt, as opening is exclusive.
    auto ports = serial::serial_ports();
    ASSERT_TRUE(ports) << ports.error();
    ASSERT_TRUE(ports->is_array());
    std::set<std::string> judged;
    for (const auto& port : *ports) {
        ASSERT_TRUE(port.is_object() && port.size() == 2 && port["name"].is_string() &&
                    port["description"].is_string())
            << port.dump();
        std::string name = port["name"];
        if (unjudged.contains(name))
            continue;
        judged.insert(name);
        // Only USB and Bluetooth ports carry a description, and the USB ones were skipped above.
        EXPECT_EQ(port["description"], "") << name;
    }
    // Comparing whole sets catches a port that is missing as well as one too many.
    EXPECT_EQ(judged, expected);
}

TEST(SerialConnection, DataBothWays) {
    FakeBoard board;
    serial::Serial state;
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(serial::serial_open(state, board.path, 115200, sink));

    // The explicit length keeps the zero byte in the middle, and 0xff checks that high bytes
    // survive the trip through JSON.
    const std::string from_board("hello\r\n\x00\xff", 9);
    board.send(from_board);
    EXPECT_TRUE(wait_for_bytes(*sink, from_board)) << received_bytes(*sink);

    const std::string to_board("AT\r\n\x03", 5);
    // Success carries JSON null, which compares equal to nullptr.
    EXPECT_EQ(serial::serial_write(state, bytes_of(to_board)).value(), nullptr);
    EXPECT_EQ(board.receive(), to_board);
    // An empty write succeeds and puts nothing on the line.
    EXPECT_EQ(serial::serial_write(state, {}).value(), nullptr);
    EXPECT_EQ(board.receive(100ms), "");

    EXPECT_EQ(serial::serial_close(state).value(), nullptr);
    // A close that was asked for is not a loss, so the sink hears nothing of it.
    EXPECT_EQ(count_kind(*sink, "lost"), 0u);
    EXPECT_EQ(serial::serial_write(state, bytes_of("x")).error(), "The serial port is not open");
}

// serial_write only queues: a port that stops taking bytes holds up the connection's writer, never
// the caller. A write that fails, or a queue past its bound, ends the connection with one lost
// message that says why.
TEST(SerialConnection, WritesAreQueuedAndAFailedWriteEndsTheConnection) {
    struct Case {
        const char* name;
        // The first case queues 262,144 bytes under a bound of 1,048,576, so the call succeeds and
        // the failure comes later from the writer. The second is one byte over its bound of 1000,
        // so the call itself fails and the connection ends too.
        std::size_t queue_limit;
        std::size_t size; // of the one write; the board never reads
        std::string write_error;
        std::string lost_error;
    } cases[] = {
        {"the port stops taking bytes", 1u << 20, 256u << 10, "", "Send failed: Operation timed out"},
        {"over the queue's bound", 1000, 1001, "Send failed: No buffer space available (os error 105)",
         "Send failed: No buffer space available (os error 105)"},
    };
    for (const auto& c : cases) {
        FakeBoard board;
        serial::Serial state;
        // Set before the connection is opened, so that the bound holds for it from the start.
        state.write_queue_limit = c.queue_limit;
        auto sink = std::make_shared<RecordingSink>();
        ASSERT_TRUE(serial::serial_open(state, board.path, 115200, sink)) << c.name;
        auto written = serial::serial_write(state, std::vector<std::uint8_t>(c.size, 'x'));
        // Success is mapped to an empty string, so one comparison covers both outcomes.
        EXPECT_EQ(written ? std::string() : written.error(), c.write_error) << c.name;
        ASSERT_TRUE(sink->wait_for_kind({"lost"})) << c.name;
        EXPECT_EQ(sink->messages().back(), (Json{{"kind", "lost"}, {"error", c.lost_error}})) << c.name;
        EXPECT_EQ(count_kind(*sink, "lost"), 1u) << c.name;
        // There is no wait after the lost message: by the time the page hears of the loss, a write
        // must already find the port closed.
        EXPECT_EQ(serial::serial_write(state, bytes_of("x")).error(), "The serial port is not open") << c.name;
        // And it let go of the device.
        EXPECT_TRUE(platform::SerialPort::open(board.path, 9600)) << c.name;
    }
}

TEST(SerialConnection, HangUpGivesExactlyOneLost) {
    FakeBoard board;
    serial::Serial state;
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(serial::serial_open(state, board.path, 9600, sink));
    board.master.reset();
    ASSERT_TRUE(sink->wait_for_kind({"lost"}));
    // Once the reader has let go of the channel, nothing more can come.
    EXPECT_TRUE(wait_for_release(sink));
    // Taken after the release, so this list is final and a second lost message could not slip in
    // behind the check.
    auto messages = sink->messages();
    ASSERT_EQ(count_kind(*sink, "lost"), 1u);
    EXPECT_EQ(messages.back(), (Json{{"kind", "lost"}, {"error", "Broken pipe"}}));
    EXPECT_EQ(serial::serial_write(state, bytes_of("x")).error(), "The serial port is not open");
    // Closing after a loss is no error, so a caller need not know which came first.
    EXPECT_EQ(serial::serial_close(state).value(), nullptr);
}

TEST(SerialConnection, ReopeningClosesTheOldQuietly) {
    FakeBoard board;
    serial::Serial state;
    auto first = std::make_shared<RecordingSink>();
    auto second = std::make_shared<RecordingSink>();
    ASSERT_TRUE(serial::serial_open(state, board.path, 9600, first));
    // The port is exclusive, so this can succeed only if the first connection has already let go
    // of the device.
    ASSERT_TRUE(serial::serial_open(state, board.path, 9600, second));
    board.send("after");
    EXPECT_TRUE(wait_for_bytes(*second, "after"));
    EXPECT_TRUE(first->messages().empty());

    // A failed open closes the previous port all the same.
    auto third = std::make_shared<RecordingSink>();
    // This sink never gets a connection: the failure is returned to the caller, with the path in
    // front of the system's text.
    EXPECT_EQ(serial::serial_open(state, "/dev/korvo-missing", 9600, third).error(),
              "Can't open /dev/korvo-missing: No such file or directory (os error 2)");
    EXPECT_EQ(serial::serial_write(state, bytes_of("x")).error(), "The serial port is not open");
    EXPECT_EQ(count_kind(*second, "lost"), 0u);
    // And it let go of the device.
    EXPECT_TRUE(platform::SerialPort::open(board.path, 9600));
}

TEST(SerialConnection, PortHeldElsewhereIsRefused) {
    FakeBoard board;
    auto held = platform::SerialPort::open(board.path, 9600);
    ASSERT_TRUE(held);
    serial::Serial state;
    auto opened = serial::serial_open(state, board.path, 9600, std::make_shared<RecordingSink>());
    ASSERT_FALSE(opened);
    // Only the prefix is compared, because the reason behind it differs between root and other
    // users.
    EXPECT_THAT(opened.error(), ::testing::StartsWith("Can't open " + board.path + ": "));
}

TEST(SerialConnection, CloseWhileDataFlows) {
    FakeBoard board;
    serial::Serial state;
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(serial::serial_open(state, board.path, 921600, sink));
    std::atomic<bool> stop{false};
    // Keeps bytes coming before, during and after the close. It uses the board by reference, so it
    // has to be joined before the board goes out of scope.
    std::thread chatter([&] {
        while (!stop) {
            ::write(board.master.get(), "0123456789", 10);
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(sink->wait_for_kind({"data"}));
    EXPECT_EQ(serial::serial_close(state).value(), nullptr);
    // Counted as soon as the close returns: from here on the closed connection's reader may not
    // send another message, even one it was already working on.
    std::size_t after_close = sink->messages().size();
    // The board goes on talking: a connection opened after the close hears it, the closed one not.
    auto later = std::make_shared<RecordingSink>();
    // Not ASSERT: the chatter thread must still be stopped and joined.
    EXPECT_TRUE(serial::serial_open(state, board.path, 921600, later));
    EXPECT_TRUE(later->wait_for_kind({"data"}));
    EXPECT_EQ(serial::serial_close(state).value(), nullptr);
    stop = true;
    chatter.join();
    // Compared only now, after the second connection has heard the board, so a late message to the
    // first sink had time to show up.
    EXPECT_EQ(sink->messages().size(), after_close);
    EXPECT_EQ(count_kind(*sink, "lost"), 0u);
    // Closing when nothing is open succeeds as well.
    EXPECT_EQ(serial::serial_close(state).value(), nullptr);
}

TEST(SerialConnection, APageThatFallsBehindLosesTheOldestHeldBytesAndIsToldHowMany) {
    FakeBoard board;
    serial::Serial state;
    auto sink = std::make_shared<korvo_studio_lib::testing::PacedSink>();
    ASSERT_TRUE(serial::serial_open(state, board.path, 921600, sink));
    // Numbered lines, so where bytes are missing shows; far more than the bounds hold together.
    std::string stream;
    // Each line is ten bytes, nine digits and a newline, so no two lines are alike and a misplaced
    // piece cannot pass for the right one.
    for (int line = 0; stream.size() < 4 * serial::page_window; ++line) {
        char text[16];
        std::snprintf(text, sizeof text, "%09d\n", line);
        stream += text;
    }
    // Marks the end of the stream: once these bytes arrive, everything that was kept has been
    // delivered.
    stream += "END\n";
    // The page acknowledges nothing while the board sends it all: the board is never held back.
    for (std::size_t at = 0; at < stream.size();) {
        // The terminal buffers far less than the whole stream, so this loop completes only if the
        // connection goes on reading while nothing is acknowledged.
        ssize_t count = ::write(board.master.get(), stream.data() + at, stream.size() - at);
        ASSERT_GT(count, 0);
        at += static_cast<std::size_t>(count);
    }
    // The window may be overrun by one message at most, since a message can start below the limit
    // and end above it.
    EXPECT_LE(sink->most_unacknowledged(), serial::page_window + serial::held_message);
    // Then the page catches up, and what was held comes.
    auto received = [&] {
        std::string bytes;
        std::uint64_t dropped = 0;
        std::size_t markers = 0, dropped_at = 0;
        for (const auto& message : sink->messages()) {
            if (message["kind"] == "dropped") {
                dropped += message["count"].get<std::uint64_t>();
                // The offset among the received bytes at which the gap lies, used below to split
                // them into the part before it and the part after.
                dropped_at = bytes.size();
                ++markers;
            }
            if (message["kind"] == "data")
                for (const auto& byte : message["bytes"])
                    bytes.push_back(static_cast<char>(byte.get<int>()));
        }
        return std::tuple{bytes, dropped, markers, dropped_at};
    };
    // Each acknowledgement may release only part of what is held, so it is repeated for up to 400
    // rounds. No lost message is expected; waiting for one serves as a 50 ms pause that ends early
    // if the connection fails.
    for (int round = 0; round < 400 && !std::get<0>(received()).ends_with("END\n"); ++round) {
        sink->acknowledge_all();
        sink->wait_for_kind({"lost"}, 50ms);
    }
    auto [bytes, dropped, markers, at] = received();
    ASSERT_TRUE(bytes.ends_with("END\n"));
    // Many bytes were discarded over time, but the page is told once, with the total, at the place
    // where they are missing.
    EXPECT_EQ(markers, 1u);
    // With a stream of 100 bytes, say, 30 before the gap and 20 after it must come with a count of
    // 50.
    EXPECT_EQ(bytes.size() + dropped, stream.size()) << "the count of dropped bytes is honest";
    // What came before the marker is the stream's start, what came after it the stream's end.
    EXPECT_TRUE(stream.starts_with(bytes.substr(0, at)));
    EXPECT_TRUE(stream.ends_with(bytes.substr(at)));
    // At least a full window was sent before anything was dropped, and at least the full holding
    // limit survived after the gap, so no more was thrown away than the bounds require.
    EXPECT_GE(at, serial::page_window);
    EXPECT_GE(bytes.size() - at, serial::held_limit);
    EXPECT_EQ(serial::serial_close(state).value(), nullptr);
}
