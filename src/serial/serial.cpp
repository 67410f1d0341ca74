#include "serial/serial.h"

#include "i18n/i18n.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>

namespace korvo_studio_lib::serial {

namespace {

using platform::SerialError;
using platform::is_white_space;

void send_serial_event(const Channel& events, Json event) {
    if (events)
        events->send(std::move(event));
}

// Removes Unicode white space from the start of valid UTF-8 text.
std::string trim_start(std::string text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (at + length > text.size())
            break;
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i)
            value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        if (!is_white_space(value))
            break;
        at += length;
    }
    return text.substr(at);
}

std::string description(const platform::PortInfo& port) {
    switch (port.type) {
    case platform::PortType::Usb: {
        std::string name = port.usb.product        ? *port.usb.product
                           : port.usb.manufacturer ? *port.usb.manufacturer
                                                   : "";
        char ids[32];
        std::snprintf(ids, sizeof ids, " (%04X:%04X)", port.usb.vendor_id, port.usb.product_id);
        return trim_start(name + ids);
    }
    case platform::PortType::Bluetooth:
        return i18n::translate("serial.bluetooth");
    case platform::PortType::Pci:
    case platform::PortType::Other:
        break;
    }
    return "";
}

bool port_order(const platform::PortInfo& left, const platform::PortInfo& right) {
    bool left_usb = left.type == platform::PortType::Usb;
    bool right_usb = right.type == platform::PortType::Usb;
    if (left_usb != right_usb)
        return left_usb;
    return left.name < right.name;
}

// What was read and not yet sent, oldest first, at most held_limit bytes.
class HeldBytes {
  public:
    void append(const std::uint8_t* bytes, std::size_t count) {
        chunks_.emplace_back(bytes, bytes + count);
        size_ += count;
        while (size_ > held_limit) {
            auto& oldest = chunks_.front();
            std::size_t cut = std::min(oldest.size(), size_ - held_limit);
            if (cut == oldest.size())
                chunks_.pop_front();
            else
                oldest.erase(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(cut));
            size_ -= cut;
            dropped_ += cut;
        }
    }
    bool empty() const { return size_ == 0; }
    std::uint64_t take_dropped() { return std::exchange(dropped_, 0); }
    std::vector<std::uint8_t> take(std::size_t most) {
        std::vector<std::uint8_t> bytes = std::move(chunks_.front());
        chunks_.pop_front();
        while (!chunks_.empty() && bytes.size() + chunks_.front().size() <= most) {
            bytes.insert(bytes.end(), chunks_.front().begin(), chunks_.front().end());
            chunks_.pop_front();
        }
        size_ -= bytes.size();
        return bytes;
    }

  private:
    std::deque<std::vector<std::uint8_t>> chunks_;
    std::size_t size_ = 0;
    std::uint64_t dropped_ = 0;
};

// Sends what is held while the page has room for it (all of it when `always`), a drop first.
void send_held(const Channel& events, HeldBytes& held, bool always) {
    while (!held.empty() && (always || events->unacknowledged() < page_window)) {
        if (auto dropped = held.take_dropped())
            send_serial_event(events, Json{{"kind", "dropped"}, {"count", dropped}});
        auto bytes = held.take(held_message);
        std::size_t count = bytes.size();
        events->send_paced(Json{{"kind", "data"}, {"bytes", std::move(bytes)}}, count);
    }
}

void serial_reader(platform::SerialPort port, std::shared_ptr<std::atomic<bool>> stop, Channel events,
                   std::uint64_t id, std::shared_ptr<ConnectionSlot> slot) {
    std::uint8_t buffer[4096];
    std::string loss;
    HeldBytes held;
    while (!stop->load()) {
        auto count = port.read(buffer);
        if (count && *count > 0) {
            if (events) {
                held.append(buffer, *count);
                send_held(events, held, false);
            }
        } else if (count) {
            loss = i18n::translate("serial.disconnected");
            break;
        } else if (count.error().kind == SerialError::Kind::Other) {
            loss = count.error().text;
            break;
        } else if (events) {
            send_held(events, held, false); // the page may have caught up meanwhile
        }
    }
    if (loss.empty())
        return;
    std::optional<SerialConnection> lost;
    {
        std::lock_guard lock(slot->mutex);
        if (!slot->connection || slot->connection->id != id)
            return;
        lost = std::move(slot->connection);
        slot->connection.reset();
    }
    lost.reset();
    if (events)
        send_held(events, held, true); // what the board sent before it went
    send_serial_event(events, Json{{"kind", "lost"}, {"error", loss}});
}

} // namespace

Json port_entries(std::vector<platform::PortInfo> ports) {
    std::erase_if(ports, [](const platform::PortInfo& port) { return port.name.starts_with("/dev/tty."); });
    std::stable_sort(ports.begin(), ports.end(), port_order);
    Json entries = Json::array();
    for (const auto& port : ports)
        entries.push_back(Json{{"name", port.name}, {"description", description(port)}});
    return entries;
}

std::expected<Json, std::string> serial_ports() {
    auto ports = platform::enumerate_ports();
    if (!ports)
        return std::unexpected(i18n::translate("serial.listFailed", {{"error", ports.error()}}));
    return port_entries(std::move(*ports));
}

std::expected<Json, std::string> serial_close(Serial& serial) {
    std::optional<SerialConnection> connection;
    {
        std::lock_guard lock(serial.connection->mutex);
        connection = std::move(serial.connection->connection);
        serial.connection->connection.reset();
    }
    if (connection) {
        connection->stop->store(true);
        connection->port.reset();
        connection->reader.join();
    }
    return Json(nullptr);
}

std::expected<Json, std::string> serial_open(Serial& serial, std::string name, std::uint32_t baud,
                                             Channel events) {
    serial_close(serial);
    auto failed = [&](const std::string& error) {
        return std::unexpected(i18n::translate("common.openFailed", {{"path", name}, {"error", error}}));
    };
    auto port = platform::SerialPort::open(name, baud);
    if (!port)
        return failed(port.error());
    (void)port->set_dtr(false);
    (void)port->set_rts(false);
    auto reader_port = port->try_clone();
    if (!reader_port)
        return failed(reader_port.error());
    reader_port->set_timeout(reader_timeout);
    port->set_timeout(write_timeout);

    std::uint64_t id = serial.generation.fetch_add(1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The reader starts under the lock, so a port that fails at once still finds its connection
    // stored when it reports the loss.
    std::lock_guard lock(serial.connection->mutex);
    ReaderThread reader(
        std::thread(serial_reader, std::move(*reader_port), stop, std::move(events), id, serial.connection));
    serial.connection->connection = SerialConnection{std::move(*port), stop, std::move(reader), id};
    return Json(nullptr);
}

std::expected<Json, std::string> serial_write(Serial& serial, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(serial.connection->mutex);
    if (!serial.connection->connection)
        return std::unexpected(i18n::translate("serial.notOpen"));
    if (bytes.empty())
        return Json(nullptr);
    if (auto written = serial.connection->connection->port->write_all(bytes); !written)
        return std::unexpected(i18n::translate("serial.sendFailed", {{"error", written.error().text}}));
    return Json(nullptr);
}

} // namespace korvo_studio_lib::serial
