/*
 * Drives the serial port layer against a fake board, whose master descriptor plays the device
 * while the port is opened through its path, and then checks how ttys are found and classified.
 * The port tests cover line settings, exclusive opening shared by clones, timeouts, hang-up and
 * error texts. The classification tests hand in made-up udev facts, ancestor chains, a hardware
 * database and an open probe as plain values and lambdas, so they need no hardware. The last test
 * instead compares the real device list with what sysfs shows, and so depends on the machine it
 * runs on.
 */
#include "platform/pty.h"
#include "platform/serial_enumerate.h"
#include "platform/serial_port.h"

#include <gmock/gmock.h>
#include "support/fake_board.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace korvo_studio_lib::platform;
using korvo_studio_lib::testing::FakeBoard;
using namespace std::chrono_literals;

namespace {

// A view, not a copy: the text must outlive the span. The size comes from the view, so zero bytes
// inside the text are kept.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Collects one burst from the port. A failed read counts as silence: before the first byte it is
// retried, and after it the first silent read ends the burst. With a 50 ms timeout, 40 attempts
// wait about 2 s at most for data to begin.
std::string read_port(const SerialPort& port) {
    std::string received;
    std::uint8_t buffer[4096];
    for (int attempt = 0; attempt < 40; ++attempt) {
        auto count = port.read(buffer);
        if (count && *count > 0) {
            received.append(reinterpret_cast<char*>(buffer), *count);
            continue;
        }
        if (!received.empty())
            break;
    }
    return received;
}

} // namespace

TEST(SerialPort, RawEightNOneBothWays) {
    FakeBoard device;
    auto port = SerialPort::open(device.path, 115200);
    ASSERT_TRUE(port) << port.error();
    // read_port ends a burst at the first read that times out, so this is also the longest pause
    // in the data that it bridges.
    port->set_timeout(50ms);

    termios settings{};
    ASSERT_EQ(::tcgetattr(port->fd(), &settings), 0);
    // CSIZE masks a field of several bits, so it is compared with CS8 as a whole, while the flags
    // below must simply be clear.
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // ICRNL would turn the carriage return the device sends below into a newline, and IXON would
    // swallow 0x11 and 0x13 as flow control.
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    // With ISIG or ICANON set, the 0x03, 0x04 and 0x1a the device sends below would act as
    // interrupt, end of input and suspend instead of arriving as data. ICANON would also hold
    // input back until a line ends.
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B115200));

    // Bytes that a cooked terminal would translate, swallow or act on.
    const std::string to_device("line\n\r\x03\x11\x13\x7f\xff\x00", 12);
    ASSERT_TRUE(port->write_all(bytes_of(to_device)));
    // Twelve bytes must come out, the last one zero. Output processing would show as an extra
    // carriage return before the newline.
    EXPECT_EQ(device.receive(), to_device);

    // The length is given because a plain literal would stop at the zero. It takes in the eight
    // bytes written out and the literal's own terminator, so the data ends in two zeros.
    const std::string from_device("a\r\nb\x03\x04\x1a\x00", 9);
    ASSERT_EQ(::write(device.master.get(), from_device.data(), from_device.size()),
              static_cast<ssize_t>(from_device.size()));
    EXPECT_EQ(read_port(*port), from_device);
    // No echo back to the device.
    EXPECT_EQ(device.receive(100ms), "");
}

// 250000 has no B constant on Linux, so there is no speed_t to compare with as in the test above.
TEST(SerialPort, RatesOutsideTheStandardTable) {
    FakeBoard device;
    auto port = SerialPort::open(device.path, 250000);
    ASSERT_TRUE(port) << port.error();
    termios settings{};
    ASSERT_EQ(::tcgetattr(port->fd(), &settings), 0);
    // The rate itself travels in the kernel's termios2; the classic view shows "other".
    EXPECT_EQ(settings.c_cflag & CBAUD, 0010000u);
}

// Exclusive use belongs to the port, not to one handle: it must outlast the original as long as
// the clone is open.
TEST(SerialPort, ExclusiveWhileAnyHandleIsOpen) {
    FakeBoard device;
    auto port = SerialPort::open(device.path, 9600);
    ASSERT_TRUE(port);
    auto clone = port->try_clone();
    ASSERT_TRUE(clone);

    // root passes the terminal's exclusive mode, so the lock is what refuses it there.
    const std::string refused =
        ::geteuid() == 0 ? serial_lock_held_text : "Device or resource busy (os error 16)";
    auto second = SerialPort::open(device.path, 9600);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), refused);

    // Assigning an error destroys the SerialPort held in the expected value, and that handle with
    // it. The clone is still open, so the next attempt must be refused with the same text.
    port = std::unexpected("closed");
    second = SerialPort::open(device.path, 9600);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), refused);

    clone = std::unexpected("closed");
    // The last handle is gone. The port opened here is a temporary and closes again at the end of
    // this statement.
    EXPECT_TRUE(SerialPort::open(device.path, 9600));
}

TEST(SerialPort, ForeignExclusiveModeIsLeftAlone) {
    // Another program holding the port in exclusive mode without the lock.
    FakeBoard device;
    // O_NOCTTY keeps the terminal from becoming the test's controlling one. This descriptor takes
    // no lock, so the exclusive flag set below is the only sign that the port is in use.
    UniqueFd foreign(::open(device.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(foreign);
    ASSERT_EQ(::ioctl(foreign.get(), TIOCEXCL), 0);
    // The same text is expected for root, whom the kernel would let through, so the kernel's own
    // refusal is not enough to pass here.
    EXPECT_EQ(SerialPort::open(device.path, 9600).error(), "Device or resource busy (os error 16)");
    int held = 0;
    // Reads the flag back: a refused open must not clear an exclusive mode it did not set, or the
    // other program would lose its hold.
    ASSERT_EQ(::ioctl(foreign.get(), TIOCGEXCL, &held), 0);
    EXPECT_EQ(held, 1);
}

TEST(SerialPort, TimeoutsAndHangUp) {
    FakeBoard device;
    auto port = SerialPort::open(device.path, 9600);
    ASSERT_TRUE(port);
    port->set_timeout(20ms);
    std::uint8_t buffer[16];
    // Silence is an error of its own kind, not a count of zero, so a caller can tell a quiet
    // device from one that has gone.
    auto idle = port->read(buffer);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().kind, SerialError::Kind::TimedOut);
    EXPECT_EQ(idle.error().text, "Operation timed out");

    // Nobody drains the device: the write stalls and gives up, keeping what went out.
    std::string lots(1 << 20, 'z');
    // 1 << 20 is 1,048,576 bytes, far more than a pseudo-terminal buffers, so only the timeout can
    // end this write while nobody reads.
    auto stalled = port->write_all(bytes_of(lots));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().text, "Operation timed out");
    EXPECT_FALSE(device.receive(200ms).empty());

    // Closing the master hangs up the terminal. The kind must now differ from TimedOut, or a
    // reader that retries on timeouts would never notice the loss.
    device.master.reset();
    auto gone = port->read(buffer);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, SerialError::Kind::Other);
    EXPECT_EQ(gone.error().text, "Broken pipe");
}

TEST(SerialPort, OpenFailuresAreTheSystemText) {
    EXPECT_EQ(SerialPort::open("/dev/korvo-no-such-port", 9600).error(),
              "No such file or directory (os error 2)");
    // /dev/null opens but is no terminal, so it is a terminal request that fails, with ENOTTY
    // (25), and its text must come through in the same form.
    EXPECT_EQ(SerialPort::open("/dev/null", 9600).error(), "Inappropriate ioctl for device (os error 25)");
}

TEST(SerialEnumerate, DecodesUdevEscapes) {
    EXPECT_EQ(decode_udev_escapes(R"(STMicro\x20Electronics)"), "STMicro Electronics");
    // Escapes stand for bytes, not characters: c3 and a9 make one letter together, so UTF-8 can be
    // judged only after neighbouring escapes are decoded.
    EXPECT_EQ(decode_udev_escapes(R"(caf\xc3\xa9)"), "caf\xc3\xa9");
    // A lone ff is not valid UTF-8 and becomes U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(decode_udev_escapes(R"(bad\xff)"), "bad\xEF\xBF\xBD");
    // A single hex digit, or characters that are not hex, make no escape: the text stays as it is,
    // backslash included.
    EXPECT_EQ(decode_udev_escapes(R"(cut\x2)"), R"(cut\x2)");
    EXPECT_EQ(decode_udev_escapes(R"(not\xzz)"), R"(not\xzz)");
}

TEST(SerialEnumerate, ClassifiesPorts) {
    std::vector<std::string> lookups;
    // Answers every key with the same two names, so a "Database" name in a result proves that it
    // came from this lookup and not from the properties.
    HardwareDatabase hwdb = [&](const std::string& key) {
        lookups.push_back(key);
        return std::map<std::string, std::string>{{"ID_VENDOR_FROM_DATABASE", "Database Vendor"},
                                                  {"ID_MODEL_FROM_DATABASE", "Database Model"}};
    };
    // Ancestors run from the nearest device outwards, each with its subsystem and driver.
    const std::vector<DeviceNode> usb_parent = {{"usb", "cdc_acm"}, {"usb", "usb"}};
    const std::vector<DeviceNode> pci_parent = {{"pci", "serial"}};
    struct Case {
        const char* name;
        TtyDeviceFacts facts;
        std::optional<PortType> type; // nothing: not listed
        // Compared for USB ports only; the other cases leave these at their defaults.
        std::uint16_t vendor = 0, product = 0;
        std::optional<std::string> manufacturer = std::nullopt, model = std::nullopt;
    } cases[] = {
        {"usb with encoded names",
         {"ttyACM0",
          {{"ID_BUS", "usb"},
           {"ID_VENDOR_ID", "0483"},
           {"ID_MODEL_ID", "374b"},
           {"ID_VENDOR_ENC", R"(ST\x20Micro)"},
           {"ID_VENDOR", "ST_Micro"},
           {"ID_MODEL", "STLink"}},
          usb_parent,
          std::nullopt},
         PortType::Usb,
         0x0483,
         0x374B,
         "ST Micro",
         "STLink"},
        {"usb names from udev's database properties",
         {"ttyUSB0",
          {{"ID_BUS", "usb"},
           {"ID_VENDOR_ID", "10c4"},
           {"ID_MODEL_ID", "ea60"},
           {"ID_VENDOR_FROM_DATABASE", "Silicon Labs"},
           {"ID_MODEL_FROM_DATABASE", "CP210x"}},
          usb_parent,
          std::nullopt},
         PortType::Usb,
         0x10C4,
         0xEA60,
         "Silicon Labs",
         "CP210x"},
        {"usb with unreadable ids is left out",
         {"ttyUSB1",
          {{"ID_BUS", "usb"}, {"ID_VENDOR_ID", "xyz"}, {"ID_MODEL_ID", "0001"}},
          usb_parent,
          std::nullopt},
         std::nullopt},
        {"pci bus with usb ids counts as usb",
         {"ttyUSB2",
          {{"ID_BUS", "pci"}, {"ID_VENDOR_ID", "1a86"}, {"ID_MODEL_ID", "7523"}, {"ID_MODEL", "CH340"}},
          pci_parent,
          std::nullopt},
         PortType::Usb,
         0x1A86,
         0x7523,
         "Database Vendor",
         "CH340"},
        {"no udev data: ids from the interface, names from the hardware database",
         {"ttyACM1", {}, usb_parent, "usb:v0483p374Bd0100dc02dsc00dp00ic02isc02ip01in00"},
         PortType::Usb,
         0x0483,
         0x374B,
         "Database Vendor",
         "Database Model"},
        {"usb ids written with 0x",
         {"ttyUSB3",
          {{"ID_BUS", "usb"}, {"ID_VENDOR_ID", "0x0483"}, {"ID_MODEL_ID", "0X374b"}, {"ID_MODEL", "STLink"}},
          usb_parent,
          std::nullopt},
         PortType::Usb,
         0x0483,
         0x374B,
         "Database Vendor",
         "STLink"},
        {"pci bus with 0x usb ids counts as usb",
         {"ttyUSB4",
          {{"ID_BUS", "pci"}, {"ID_VENDOR_ID", "0x1a86"}, {"ID_MODEL_ID", "0x7523"}, {"ID_MODEL", "CH340"}},
          pci_parent,
          std::nullopt},
         PortType::Usb,
         0x1A86,
         0x7523,
         "Database Vendor",
         "CH340"},
        {"0x without digits is no id",
         {"ttyUSB5", {{"ID_BUS", "usb"}, {"ID_VENDOR_ID", "0x"}, {"ID_MODEL_ID", "0001"}}, usb_parent, std::nullopt},
         std::nullopt},
        {"pci", {"ttyS4", {{"ID_BUS", "pci"}}, pci_parent, std::nullopt}, PortType::Pci},
        {"pci card behind serial-base devices",
         {"ttyS6", {}, {{"serial-base", "port"}, {"serial-base", "ctrl"}, {"pci", "serial"}}, std::nullopt},
         PortType::Pci},
        {"pci parent without properties", {"ttyS5", {}, pci_parent, std::nullopt}, PortType::Pci},
        {"bluetooth", {"rfcomm0", {}, {}, std::nullopt}, PortType::Bluetooth},
        {"other", {"ttyS0", {}, {{"platform", "serial8250"}}, std::nullopt}, PortType::Other},
    };
    for (const auto& c : cases) {
        auto port = classify_port("/dev/" + c.facts.sysname, c.facts, hwdb);
        ASSERT_EQ(port.has_value(), c.type.has_value()) << c.name;
        // The check above made both sides agree, so beyond this point c.type holds a value too.
        if (!port)
            continue;
        EXPECT_EQ(port->name, "/dev/" + c.facts.sysname) << c.name;
        EXPECT_EQ(port->type, *c.type) << c.name;
        if (port->type != PortType::Usb)
            continue;
        EXPECT_EQ(port->usb.vendor_id, c.vendor) << c.name;
        EXPECT_EQ(port->usb.product_id, c.product) << c.name;
        EXPECT_EQ(port->usb.manufacturer, c.manufacturer) << c.name;
        EXPECT_EQ(port->usb.product, c.model) << c.name;
    }
    // The key carries upper-case hex digits although udev's properties give 374b. Contains rather
    // than equality, because the cases with vendor 1a86 take a name from the database too.
    EXPECT_THAT(lookups, ::testing::Contains("usb:v0483p374B"));
}

TEST(SerialEnumerate, SelectsPortsOverDeviceChains) {
    // Ancestors as kernels before 6.5 show them, and as later ones do with serial-base devices
    // between the UART and its tty.
    const std::vector<DeviceNode> legacy_old = {{"platform", "serial8250"}, {"platform", std::nullopt}};
    // Both serial-base levels have to be passed over to reach the serial8250 driver; judging by
    // the nearest ancestor would miss that this is a legacy entry.
    const std::vector<DeviceNode> legacy_new = {
        {"serial-base", "port"}, {"serial-base", "ctrl"}, {"platform", "serial8250"}, {"platform", std::nullopt}};
    const std::vector<DeviceNode> pnp_new = {{"serial-base", "port"}, {"serial-base", "ctrl"}, {"pnp", "serial"}};
    struct Case {
        const char* name;
        TtyDeviceFacts facts;
        // What the probe answers if asked. In the cases that must not ask, it is the opposite of
        // listed, so a decision taken from it would show.
        bool opens;
        bool listed;
        bool asked; // whether the port had to be opened to decide
    } cases[] = {
        {"legacy entry without hardware, older kernel", {"ttyS1", {}, legacy_old, {}, "/dev/ttyS1"}, false, false, true},
        {"legacy entry without hardware, current kernel", {"ttyS2", {}, legacy_new, {}, "/dev/ttyS2"}, false, false, true},
        {"legacy entry that opens, older kernel", {"ttyS3", {}, legacy_old, {}, "/dev/ttyS3"}, true, true, true},
        {"legacy entry that opens, current kernel", {"ttyS4", {}, legacy_new, {}, "/dev/ttyS4"}, true, true, true},
        {"port found by plug and play is not opened", {"ttyS0", {}, pnp_new, {}, "/dev/ttyS0"}, false, true, false},
        {"usb port is not opened",
         {"ttyACM0",
          {{"ID_BUS", "usb"}, {"ID_VENDOR_ID", "0483"}, {"ID_MODEL_ID", "374b"}},
          {{"usb", "cdc_acm"}},
          {},
          "/dev/ttyACM0"},
         false,
         true,
         false},
        {"virtual console without parent", {"tty1", {}, {}, {}, "/dev/tty1"}, true, false, false},
        {"rfcomm without parent", {"rfcomm0", {}, {}, {}, "/dev/rfcomm0"}, false, true, false},
        {"no device node", {"ttyS5", {}, pnp_new, {}, std::nullopt}, true, false, false},
        {"device node not UTF-8", {"ttyS6", {}, pnp_new, {}, "/dev/tty\xFF"}, true, false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        auto ports = select_ports({c.facts}, {}, [&](const std::string& devnode) {
            asked.push_back(devnode);
            return c.opens;
        });
        // One device goes in, so the result holds one port or none.
        EXPECT_EQ(ports.size(), c.listed ? 1u : 0u) << c.name;
        EXPECT_EQ(asked.size(), c.asked ? 1u : 0u) << c.name;
        if (!ports.empty()) {
            // The name is the device node itself. No listed case lacks one, so the optional can be
            // read here.
            EXPECT_EQ(ports.front().name, *c.facts.devnode) << c.name;
        }
    }
}

namespace {

// The last part of the link's target is the name: a link ending in bus/usb gives "usb". A missing
// link gives nothing, which matches a DeviceNode without a driver.
std::optional<std::string> link_name(const std::filesystem::path& link) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(link, error);
    if (error)
        return std::nullopt;
    return target.filename().string();
}

} // namespace

TEST(SerialEnumerate, EnumeratesThisMachine) {
    auto devices = tty_devices();
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_FALSE(devices->empty()); // every machine has virtual terminals at least
    std::size_t with_parent = 0;
    for (const auto& device : *devices) {
        SCOPED_TRACE(device.sysname);
        // The ancestors are those sysfs shows above the tty, each with its own subsystem and driver:
        // a kernel with serial-base devices hides the UART's driver two levels up.
        std::vector<DeviceNode> expected;
        std::error_code error;
        // The class entry is a symlink; resolving it gives a directory whose parents are the tty's
        // ancestors.
        auto path = std::filesystem::canonical("/sys/class/tty" / std::filesystem::path(device.sysname), error);
        ASSERT_FALSE(error) << error.message();
        // Starts above the tty itself and climbs to the root of the device tree. The test for "/"
        // ends the loop if the path lies elsewhere, since the parent of "/" is "/" again.
        for (path = path.parent_path(); path != "/sys/devices" && path != "/"; path = path.parent_path()) {
            // Not every directory on the way is a device: "tty" only groups class entries, and a
            // device has a uevent file.
            if (path.filename() == "tty" || !std::filesystem::exists(path / "uevent"))
                continue;
            expected.push_back({link_name(path / "subsystem"), link_name(path / "driver")});
        }
        // Fatal on a mismatch, because the loop below indexes both lists by the same count.
        ASSERT_EQ(device.ancestors.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(device.ancestors[i].subsystem, expected[i].subsystem) << "ancestor " << i;
            EXPECT_EQ(device.ancestors[i].driver, expected[i].driver) << "ancestor " << i;
        }
        with_parent += !device.ancestors.empty();
    }

    auto ports = enumerate_ports();
    ASSERT_TRUE(ports) << ports.error();
    EXPECT_LE(ports->size(), with_parent);
    for (const auto& port : *ports)
        EXPECT_TRUE(port.name.starts_with("/dev/")) << port.name;
}
