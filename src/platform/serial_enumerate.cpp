#include "platform/serial_enumerate.h"

#include "platform/files.h"
#include "platform/utf8.h"
#include "platform/serial_port.h"

#include <libudev.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

namespace korvo_studio_lib::platform {

namespace {

// One overload per handle type lets a single deleter serve every UdevPtr. Only handles this code
// holds a reference to belong in one; parents obtained from a device are borrowed and must not be
// released.
struct UdevDeleter {
    void operator()(udev* handle) const { udev_unref(handle); }
    void operator()(udev_enumerate* handle) const { udev_enumerate_unref(handle); }
    void operator()(udev_device* handle) const { udev_device_unref(handle); }
    void operator()(udev_hwdb* handle) const { udev_hwdb_unref(handle); }
};
template <typename T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// libudev reports an absent value as null, from which a std::string must not be built.
std::optional<std::string> text(const char* value) {
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// The result points into the map, so it is valid only while that entry exists.
const std::string* find(const std::map<std::string, std::string>& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

std::optional<std::uint16_t> parse_hex_digits(std::string_view digits) {
    std::uint16_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::optional<std::uint16_t> parse_usb_id(std::string_view digits) {
    // Some udev rules (those for PCI devices among them) write the ids as 0x0483.
    if (digits.starts_with("0x") || digits.starts_with("0X"))
        digits.remove_prefix(2);
    return parse_hex_digits(digits);
}

// "usb:v0483p374Bd0100..." gives the two ids.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ids_from_modalias(std::string_view modalias) {
    if (!modalias.starts_with("usb:v") || modalias.size() < 15 || modalias[9] != 'p')
        return std::nullopt;
    auto vendor = parse_hex_digits(modalias.substr(5, 4));
    auto product = parse_hex_digits(modalias.substr(10, 4));
    if (!vendor || !product)
        return std::nullopt;
    return std::pair{*vendor, *product};
}

// Tries the device's own properties before the database, and the escaped form first because udev
// replaces some characters in the plain one. A property that is present but empty still ends the
// search.
std::optional<std::string> usb_name(const TtyDeviceFacts& device,
                                    const std::map<std::string, std::string>& database, const char* encoded,
                                    const char* plain, const char* from_database) {
    if (auto* value = find(device.properties, encoded))
        return decode_udev_escapes(*value);
    if (auto* value = find(device.properties, plain))
        return *value;
    if (auto* value = find(device.properties, from_database))
        return *value;
    if (auto* value = find(database, from_database))
        return *value;
    return std::nullopt;
}

// Copies the entries, since the list belongs to the hwdb handle. A null handle gives an empty map,
// which callers see as no names found.
std::map<std::string, std::string> database_properties(udev_hwdb* hwdb, const std::string& key) {
    std::map<std::string, std::string> properties;
    if (!hwdb)
        return properties;
    udev_list_entry* entry = udev_hwdb_get_properties_list_entry(hwdb, key.c_str(), 0);
    for (; entry; entry = udev_list_entry_get_next(entry)) {
        const char* name = udev_list_entry_get_name(entry);
        const char* value = udev_list_entry_get_value(entry);
        if (name && value)
            properties.emplace(name, value);
    }
    return properties;
}

TtyDeviceFacts facts_of(udev_device* device) {
    TtyDeviceFacts facts;
    facts.sysname = udev_device_get_sysname(device) ? udev_device_get_sysname(device) : "";
    facts.devnode = text(udev_device_get_devnode(device));
    for (udev_list_entry* entry = udev_device_get_properties_list_entry(device); entry;
         entry = udev_list_entry_get_next(entry)) {
        const char* name = udev_list_entry_get_name(entry);
        const char* value = udev_list_entry_get_value(entry);
        if (name && value)
            facts.properties.emplace(name, value);
    }
    // Parents belong to the device and are released with it.
    for (udev_device* parent = udev_device_get_parent(device); parent; parent = udev_device_get_parent(parent))
        facts.ancestors.push_back({text(udev_device_get_subsystem(parent)), text(udev_device_get_driver(parent))});
    if (udev_device* interface =
            udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_interface")) {
        facts.usb_interface_modalias = text(udev_device_get_sysattr_value(interface, "modalias"));
        if (!facts.usb_interface_modalias)
            facts.usb_interface_modalias = text(udev_device_get_property_value(interface, "MODALIAS"));
    }
    return facts;
}

} // namespace

std::string decode_udev_escapes(std::string_view encoded) {
    std::string bytes;
    bytes.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // Both digits must lie inside the text, so a cut-off "\x5" at the end is copied literally.
        // For "\x20" one space is stored and i moves by 3, the loop adding the fourth step. A
        // malformed escape such as "\xZZ" also stays as written.
        if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x') {
            unsigned value = 0;
            auto [end, error] = std::from_chars(encoded.data() + i + 2, encoded.data() + i + 4, value, 16);
            if (error == std::errc{} && end == encoded.data() + i + 4) {
                bytes.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        bytes.push_back(encoded[i]);
    }
    // Converted only once all bytes are gathered, because one character may span several escapes,
    // as in "\xc3\xa9".
    return to_utf8_lossy(bytes);
}

std::optional<PortInfo> classify_port(std::string name, const TtyDeviceFacts& device,
                                      const HardwareDatabase& hwdb) {
    PortInfo port;
    port.name = std::move(name);
    const std::string* bus = find(device.properties, "ID_BUS");
    const std::string* vendor = find(device.properties, "ID_VENDOR_ID");
    const std::string* model = find(device.properties, "ID_MODEL_ID");

    std::optional<std::pair<std::uint16_t, std::uint16_t>> ids;
    bool usb = false;
    if (bus && (*bus == "usb" || (*bus == "pci" && vendor && model))) {
        usb = true;
        auto vendor_id = vendor ? parse_usb_id(*vendor) : std::nullopt;
        auto product_id = model ? parse_usb_id(*model) : std::nullopt;
        if (vendor_id && product_id)
            ids = std::pair{*vendor_id, *product_id};
    } else if (device.usb_interface_modalias) {
        ids = ids_from_modalias(*device.usb_interface_modalias);
        usb = ids.has_value();
    }

    if (usb) {
        if (!ids)
            return std::nullopt;
        port.type = PortType::Usb;
        port.usb.vendor_id = ids->first;
        port.usb.product_id = ids->second;
        char key[32];
        std::snprintf(key, sizeof key, "usb:v%04Xp%04X", ids->first, ids->second);
        std::map<std::string, std::string> database;
        // The database is asked only when udev's own properties lack a name.
        bool need_database = !find(device.properties, "ID_VENDOR_ENC") &&
                             !find(device.properties, "ID_VENDOR") &&
                             !find(device.properties, "ID_VENDOR_FROM_DATABASE");
        need_database = need_database ||
                        (!find(device.properties, "ID_MODEL_ENC") && !find(device.properties, "ID_MODEL") &&
                         !find(device.properties, "ID_MODEL_FROM_DATABASE"));
        if (need_database && hwdb)
            database = hwdb(key);
        port.usb.manufacturer =
            usb_name(device, database, "ID_VENDOR_ENC", "ID_VENDOR", "ID_VENDOR_FROM_DATABASE");
        port.usb.product = usb_name(device, database, "ID_MODEL_ENC", "ID_MODEL", "ID_MODEL_FROM_DATABASE");
        if (auto* serial = find(device.properties, "ID_SERIAL_SHORT"))
            port.usb.serial_number = *serial;
    } else if (device.sysname.starts_with("rfcomm")) {
        port.type = PortType::Bluetooth;
    } else if (const DeviceNode* owner = owning_device(device);
               (bus && *bus == "pci") || (owner && owner->subsystem == "pci")) {
        port.type = PortType::Pci;
    } else {
        port.type = PortType::Other;
    }
    return port;
}

const DeviceNode* owning_device(const TtyDeviceFacts& device) {
    for (const DeviceNode& node : device.ancestors)
        if (node.subsystem != "serial-base")
            return &node;
    return device.ancestors.empty() ? nullptr : &device.ancestors.front();
}

std::vector<PortInfo> select_ports(const std::vector<TtyDeviceFacts>& devices, const HardwareDatabase& hwdb,
                                   const PortOpens& opens) {
    std::vector<PortInfo> ports;
    for (const TtyDeviceFacts& device : devices) {
        if (!device.devnode || !is_valid_utf8(*device.devnode))
            continue;
        const DeviceNode* owner = owning_device(device);
        if (!owner && !device.sysname.starts_with("rfcomm"))
            continue;
        // Most of the legacy UART entries have no hardware behind them; only an open tells.
        if (owner && owner->driver == "serial8250" && !opens(*device.devnode))
            continue;
        if (auto port = classify_port(*device.devnode, device, hwdb))
            ports.push_back(std::move(*port));
    }
    return ports;
}

std::expected<std::vector<TtyDeviceFacts>, std::string> tty_devices() {
    errno = 0;
    UdevPtr<udev> context(udev_new());
    if (!context)
        return std::unexpected(os_error_text(errno ? errno : ENOMEM));
    UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate)
        return std::unexpected(os_error_text(errno ? errno : ENOMEM));
    if (int error = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); error < 0)
        return std::unexpected(os_error_text(-error));
    if (int error = udev_enumerate_scan_devices(enumerate.get()); error < 0)
        return std::unexpected(os_error_text(-error));
    std::vector<TtyDeviceFacts> devices;
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumerate.get()); entry;
         entry = udev_list_entry_get_next(entry)) {
        const char* syspath = udev_list_entry_get_name(entry);
        if (!syspath)
            continue;
        if (UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), syspath)); device)
            devices.push_back(facts_of(device.get()));
    }
    return devices;
}

std::expected<std::vector<PortInfo>, std::string> enumerate_ports() {
    auto devices = tty_devices();
    if (!devices)
        return std::unexpected(devices.error());
    // Without a hardware database (a bare container) names simply stay unknown.
    UdevPtr<udev> context(udev_new());
    UdevPtr<udev_hwdb> hwdb(context ? udev_hwdb_new(context.get()) : nullptr);
    HardwareDatabase lookup = [&](const std::string& key) { return database_properties(hwdb.get(), key); };
    return select_ports(*devices, lookup, [](const std::string& devnode) {
        return SerialPort::open(devnode, 9600).has_value();
    });
}

} // namespace korvo_studio_lib::platform
