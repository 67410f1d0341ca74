/*
 * Lists serial ports and runs the single open connection. Opening a port starts two threads, a
 * reader that streams arriving bytes to the page and a writer that drains a queue, and both share
 * one mutex-guarded slot with the commands. Whoever ends the connection moves it out of the slot
 * under the lock and tears it down after releasing it: the reader takes the same lock to report a
 * loss, so joining it under the lock could deadlock. The id stored with a connection lets a late
 * thread see that the slot is empty or holds a newer one.
 */
#include "serial/serial.h"

#include "i18n/i18n.h"
#include "platform/utf8.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <span>
#include <system_error>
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
        // The lead byte gives the sequence length, which relies on the text being valid UTF-8. For
        // C2 A0 the length is 2, the mask 0x7F >> 2 keeps 0x02, and the next byte makes it 0xA0,
        // the no-break space.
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
        // With an empty name only the ids remain, and trimming removes the space the format puts
        // before the bracket.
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
    // USB ports sort before the others; names are compared only within a group.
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
        // Trims from the oldest end until the limit holds again. If the total is 100 bytes over
        // and the oldest chunk has 60, that chunk goes whole and the next loses its first 40. A
        // total above the limit means there is a chunk left to cut.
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
    // Reading the count clears it, so each drop is reported once.
    std::uint64_t take_dropped() { return std::exchange(dropped_, 0); }
    // Joins whole chunks and never splits one, so the first is taken even if it alone exceeds
    // `most`. The reader adds at most 4096 bytes at a time, so 16 full chunks make one 64 KiB
    // message. Must not be called when nothing is held.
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
    // Needs a channel, which the callers check. The window is tested again before each message, so
    // sending stops once the page falls behind and the rest stays held.
    while (!held.empty() && (always || events->unacknowledged() < page_window)) {
        // The dropped bytes are older than everything still held, so the page must hear of them
        // before the next data.
        if (auto dropped = held.take_dropped())
            send_serial_event(events, Json{{"kind", "dropped"}, {"count", dropped}});
        auto bytes = held.take(held_message);
        // Taken before the vector is moved into the message, which leaves it without its size.
        std::size_t count = bytes.size();
        events->send_paced(Json{{"kind", "data"}, {"bytes", std::move(bytes)}}, count);
    }
}

// Body of the reader thread. It ends either because `stop` was set, and then says nothing, or
// because the port failed, and then it takes its own connection out of the slot and reports the
// loss.
void serial_reader(platform::SerialPort port, std::shared_ptr<std::atomic<bool>> stop, Channel events,
                   std::uint64_t id, std::shared_ptr<ConnectionSlot> slot) {
    std::uint8_t buffer[4096];
    std::string loss;
    HeldBytes held;
    while (!stop->load()) {
        auto count = port.read(buffer);
        // Bytes are read even without a channel, and then discarded. A read of zero bytes counts
        // as a disconnect, an error of kind Other as a loss with its own text; other errors, such
        // as a timeout, just go round again and so recheck `stop`.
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
        // Someone else has already taken the connection, and ending it is then their task.
        if (!slot->connection || slot->connection->id != id)
            return;
        lost = std::move(slot->connection);
        // Moving from an optional leaves it engaged, so it has to be reset for the slot to read as
        // closed.
        slot->connection.reset();
    }
    // Destroyed outside the lock. This thread's own handle is among the members, and it detaches
    // here, since a thread cannot join itself.
    lost.reset();
    if (events)
        send_held(events, held, true); // what the board sent before it went
    send_serial_event(events, Json{{"kind", "lost"}, {"error", loss}});
}

// Ends a connection that was taken out of its slot: the reader is stopped and joined before the
// lost message, so that nothing follows it.
void end_connection(std::optional<SerialConnection>& connection, const std::string& loss) {
    // The flag must be set before the join, or the reader would keep looping. The caller must have
    // released the slot's lock.
    connection->stop->store(true);
    connection->port.reset();
    connection->reader.join();
    // Saved first because the reset destroys the connection that owns the channel.
    Channel events = std::move(connection->events);
    connection.reset();
    send_serial_event(events, Json{{"kind", "lost"}, {"error", loss}});
}

} // namespace

Json port_entries(std::vector<platform::PortInfo> ports) {
    // macOS lists a serial device both as /dev/tty.* and as /dev/cu.*, so this keeps one entry for
    // each.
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

// Succeeds also when nothing is open. Unlike end_connection it sends no lost message: a reader
// that fails at this moment finds the slot empty and leaves quietly.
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
    // Any earlier connection is closed first, and stays closed even if the new port cannot be
    // opened.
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
    // The short read timeout bounds how long a quiet port keeps the reader from seeing `stop`, and
    // so how long closing waits for the join.
    reader_port->set_timeout(reader_timeout);
    port->set_timeout(write_timeout);

    auto writer_port = port->try_clone();
    if (!writer_port)
        return failed(writer_port.error());
    writer_port->set_timeout(write_timeout);

    // Each attempt that gets this far uses up a number, so ids are not reused even if a later step
    // fails.
    std::uint64_t id = serial.generation.fetch_add(1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // A failed write ends the connection as a loss does, with the send-failed text. It runs on
    // the writer's thread and takes the slot's lock, which no one holds while stopping a writer.
    std::weak_ptr<ConnectionSlot> weak_slot = serial.connection;
    auto writer = platform::QueuedWriter::start(
        [port = std::make_shared<platform::SerialPort>(std::move(*writer_port))](std::string_view bytes,
                                                                                 int cancel)
            -> std::expected<void, std::string> {
            auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            if (auto written = port->write_all(data, cancel); !written)
                return std::unexpected(written.error().text);
            return {};
        },
        [weak_slot, id](const std::string& error) {
            // The slot is held weakly, so the callback does not keep it alive; once it is gone
            // there is nothing to end.
            auto slot = weak_slot.lock();
            if (!slot)
                return;
            std::optional<SerialConnection> failed;
            {
                std::lock_guard lock(slot->mutex);
                if (!slot->connection || slot->connection->id != id)
                    return;
                // Taken out under the lock but ended after it, as end_connection joins the reader.
                failed = std::move(slot->connection);
                slot->connection.reset();
            }
            end_connection(failed, i18n::translate("serial.sendFailed", {{"error", error}}));
        },
        serial.write_queue_limit);
    if (!writer)
        return failed(writer.error());

    // The reader starts under the lock, so a port that fails at once still finds its connection
    // stored when it reports the loss.
    std::lock_guard lock(serial.connection->mutex);
    // The reader is given `events` by move, so the connection's copy is made beforehand.
    Channel lost_events = events;
    ReaderThread reader;
    try {
        reader = ReaderThread(
            std::thread(serial_reader, std::move(*reader_port), stop, std::move(events), id, serial.connection));
    } catch (const std::system_error& error) {
        // Out of threads: the port is closed again with everything made for it.
        return failed(platform::os_error_text(error.code().value()));
    }
    serial.connection->connection =
        SerialConnection{std::move(*port), stop, std::move(reader), id, std::move(*writer), std::move(lost_events)};
    return Json(nullptr);
}

std::expected<Json, std::string> serial_write(Serial& serial, std::vector<std::uint8_t> bytes) {
    std::unique_lock lock(serial.connection->mutex);
    auto& connection = serial.connection->connection;
    if (!connection)
        return std::unexpected(i18n::translate("serial.notOpen"));
    if (bytes.empty())
        return Json(nullptr);
    // Queued means only that the bytes were accepted. If writing them fails later, the page learns
    // it from the lost message.
    switch (connection->writer->push(std::string(bytes.begin(), bytes.end()))) {
    case platform::QueuedWriter::Push::Queued:
        return Json(nullptr);
    case platform::QueuedWriter::Push::Failed:
        // Its writer is ending the connection right now.
        return std::unexpected(i18n::translate("serial.sendFailed", {{"error", connection->writer->failure()}}));
    case platform::QueuedWriter::Push::Full:
        break;
    }
    // The port takes bytes far slower than the page sends them: the connection cannot go on
    // without losing some.
    std::string failure = i18n::translate("serial.sendFailed", {{"error", platform::os_error_text(ENOBUFS)}});
    // `connection` refers into the slot, so it is emptied before the unlock and not touched
    // afterwards. The caller gets the error as the reply, and the page also gets it as the lost
    // message.
    std::optional<SerialConnection> ended = std::move(connection);
    connection.reset();
    lock.unlock();
    end_connection(ended, failure);
    return std::unexpected(failure);
}

} // namespace korvo_studio_lib::serial
