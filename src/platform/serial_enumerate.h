#pragma once

// The machine's serial ports as udev knows them.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_studio_lib::platform {

enum class PortType { Usb, Pci, Bluetooth, Other };

struct UsbPortInfo {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
};

struct PortInfo {
    std::string name; // the device node, such as /dev/ttyACM0
    PortType type = PortType::Other;
    UsbPortInfo usb; // meaningful for PortType::Usb only
};

// Every device of the tty subsystem with a device node and a parent (RFCOMM devices need none);
// legacy serial8250 entries only when they can be opened. The error is the system's text.
std::expected<std::vector<PortInfo>, std::string> enumerate_ports();

// One device above a tty, as udev reports it.
struct DeviceNode {
    std::optional<std::string> subsystem;
    std::optional<std::string> driver;
};

// What listing and classification read of one tty device; filled from udev by tty_devices.
struct TtyDeviceFacts {
    std::string sysname;
    std::map<std::string, std::string> properties;
    // The tty's parent first, then its parent, up to the root.
    std::vector<DeviceNode> ancestors;
    // The modalias of the nearest "usb_interface" ancestor, such as "usb:v0483p374Bd0100dc00...".
    std::optional<std::string> usb_interface_modalias;
    std::optional<std::string> devnode = std::nullopt;
};

// The device a port belongs to: its parent, or on kernels that put serial-base "port" and "ctrl"
// devices between a UART and its ttys, the first ancestor above them. Null without a parent.
const DeviceNode* owning_device(const TtyDeviceFacts& device);

// Every device of udev's tty subsystem.
std::expected<std::vector<TtyDeviceFacts>, std::string> tty_devices();

// Hardware-database properties for a lookup key such as "usb:v0483p374B".
using HardwareDatabase = std::function<std::map<std::string, std::string>(const std::string& key)>;
// Whether the device node can be opened as a port (only asked of legacy 8250 entries).
using PortOpens = std::function<bool(const std::string& devnode)>;

// The port's type and USB details; nothing for a USB device whose ids cannot be read.
std::optional<PortInfo> classify_port(std::string name, const TtyDeviceFacts& device,
                                      const HardwareDatabase& hwdb);

// The ports among the devices, in their order: the rules of enumerate_ports over given facts.
std::vector<PortInfo> select_ports(const std::vector<TtyDeviceFacts>& devices, const HardwareDatabase& hwdb,
                                   const PortOpens& opens);

// Undoes udev's "\xHH" escaping of ID_*_ENC values; invalid UTF-8 becomes U+FFFD.
std::string decode_udev_escapes(std::string_view encoded);

} // namespace korvo_studio_lib::platform
