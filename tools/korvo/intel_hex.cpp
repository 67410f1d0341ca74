/*
 * Converts between memory segments and Intel HEX text, and builds a small Cortex-M image in the
 * same segment form that the writer takes. The writer sends every line through record(), which
 * adds the checksum, and repeats the upper address half only when it changes. The reader goes the
 * other way, keeping a base address from the latest address record and adding it to the offset of
 * each data record, and gives up at the first bad line.
 */
#include "intel_hex.h"

namespace korvo_standin {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// Builds one line: count, offset, type, data, checksum. The count is a single byte, so length must
// not exceed 255; data may be null when length is 0. The end record has bytes 00 00 00 01, sum 1
// and checksum FF, giving ":00000001FF".
std::string record(std::uint8_t type, std::uint16_t offset, const std::uint8_t* data, std::size_t length) {
    std::string line = ":";
    std::uint8_t sum = 0;
    // Writing and summing happen together, so no byte of the record can be left out of the
    // checksum.
    auto byte = [&](std::uint8_t value) {
        line += hex_digits[value >> 4];
        line += hex_digits[value & 0xF];
        sum = static_cast<std::uint8_t>(sum + value);
    };
    byte(static_cast<std::uint8_t>(length));
    byte(static_cast<std::uint8_t>(offset >> 8));
    byte(static_cast<std::uint8_t>(offset & 0xFF));
    byte(type);
    for (std::size_t index = 0; index < length; ++index)
        byte(data[index]);
    // The two's complement makes all bytes of the record add up to 0 modulo 256, which is what
    // read_intel_hex() tests. For a sum of 0 the cast turns 0x100 into 0.
    byte(static_cast<std::uint8_t>(0x100 - sum));
    line += "\r\n";
    return line;
}

// Stores the low byte first, as the core reads it: 0x08000041 becomes 41 00 00 08. The vector must
// already reach past offset + 3.
void put_word(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        bytes[offset + static_cast<std::size_t>(shift / 8)] = static_cast<std::uint8_t>(value >> shift);
}

void put_half(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr std::size_t vector_count = 16; // the Cortex-M core exceptions
constexpr std::size_t reset_offset = vector_count * 4;
// The reset handler is two 2-byte instructions, so the spin loop starts 4 bytes after it, at 68.
constexpr std::size_t spin_offset = reset_offset + 4;

} // namespace

// Segments are written in the order given, without sorting or merging, and an empty one adds
// nothing. The end record has to come last, since the reader refuses anything after it.
std::string write_intel_hex(const std::vector<Segment>& segments, std::optional<std::uint32_t> entry) {
    std::string text;
    // Starts empty, which differs from every value, so the first data always gets an address
    // record, even when its upper half is 0.
    std::optional<std::uint16_t> upper;
    for (const Segment& segment : segments) {
        std::size_t index = 0;
        while (index < segment.bytes.size()) {
            const std::uint32_t address = segment.address + static_cast<std::uint32_t>(index);
            const auto high = static_cast<std::uint16_t>(address >> 16);
            if (upper != high) {
                const std::uint8_t data[2] = {static_cast<std::uint8_t>(high >> 8),
                                              static_cast<std::uint8_t>(high & 0xFF)};
                text += record(0x04, 0, data, 2);
                upper = high;
            }
            // A record never crosses a 64 KiB boundary, where a new 04 record must come first.
            std::size_t length = std::min<std::size_t>(16, segment.bytes.size() - index);
            // At 0x0800FFF8 only 8 bytes remain before the boundary, so the record is cut to 8 and
            // the next round starts with an address record for 0x0801.
            length = std::min<std::size_t>(length, 0x10000 - (address & 0xFFFF));
            text += record(0x00, static_cast<std::uint16_t>(address & 0xFFFF), segment.bytes.data() + index,
                           length);
            index += length;
        }
    }
    if (entry) {
        const std::uint8_t data[4] = {
            static_cast<std::uint8_t>(*entry >> 24), static_cast<std::uint8_t>(*entry >> 16),
            static_cast<std::uint8_t>(*entry >> 8), static_cast<std::uint8_t>(*entry)};
        text += record(0x05, 0, data, 4);
    }
    text += record(0x01, 0, nullptr, 0);
    return text;
}

// Returns either the whole image or the first error, never a partial image. When an address occurs
// twice, the later byte replaces the earlier one.
std::expected<HexImage, std::string> read_intel_hex(std::string_view text) {
    HexImage image;
    std::uint32_t base = 0;
    bool ended = false;
    int line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a line break.
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Blank lines are allowed, even after the end record, and still count towards the line
        // number in messages.
        if (line.empty())
            continue;
        const std::string where = "line " + std::to_string(line_number) + ": ";
        if (ended)
            return std::unexpected(where + "data after the end-of-file record");
        // The shortest record is a colon and five bytes, 11 characters, and whole bytes make the
        // length odd. The odd length also keeps line[index + 1] inside the line below.
        if (line[0] != ':' || line.size() < 11 || line.size() % 2 == 0)
            return std::unexpected(where + "not a record");
        std::vector<std::uint8_t> bytes;
        for (std::size_t index = 1; index < line.size(); index += 2) {
            auto digit = [](char c) -> int {
                if (c >= '0' && c <= '9')
                    return c - '0';
                if (c >= 'A' && c <= 'F')
                    return c - 'A' + 10;
                if (c >= 'a' && c <= 'f')
                    return c - 'a' + 10;
                return -1;
            };
            const int high = digit(line[index]);
            const int low = digit(line[index + 1]);
            if (high < 0 || low < 0)
                return std::unexpected(where + "not a hexadecimal digit");
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        }
        const std::size_t length = bytes[0];
        // The five extra bytes are the count, two for the offset, the type and the checksum. Once
        // this holds, data[0] to data[length - 1] exist.
        if (bytes.size() != length + 5)
            return std::unexpected(where + "the length does not match the record");
        std::uint8_t sum = 0;
        for (std::uint8_t byte : bytes)
            sum = static_cast<std::uint8_t>(sum + byte);
        if (sum != 0)
            return std::unexpected(where + "bad checksum");
        const std::uint32_t offset = static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
        const std::uint8_t* data = bytes.data() + 4;
        switch (bytes[3]) {
        case 0x00:
            for (std::size_t index = 0; index < length; ++index)
                image.memory[base + offset + static_cast<std::uint32_t>(index)] = data[index];
            break;
        case 0x01:
            ended = true;
            break;
        case 0x02:
            if (length != 2)
                return std::unexpected(where + "bad segment address record");
            // The value counts units of 16 bytes, so 0x1000 gives a base of 0x10000. It replaces
            // the base set by any earlier 02 or 04 record.
            base = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) << 4;
            break;
        case 0x04:
            if (length != 2)
                return std::unexpected(where + "bad extended address record");
            // The value is the upper address half: 0x0800 gives 0x08000000.
            base = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) << 16;
            break;
        case 0x03:
        case 0x05:
            if (length != 4)
                return std::unexpected(where + "bad start address record");
            image.entry = static_cast<std::uint32_t>(data[0]) << 24 |
                          static_cast<std::uint32_t>(data[1]) << 16 |
                          static_cast<std::uint32_t>(data[2]) << 8 | data[3];
            break;
        default:
            return std::unexpected(where + "unknown record type " + std::to_string(bytes[3]));
        }
    }
    // Catches text that was cut off at a line end, and also empty text.
    if (!ended)
        return std::unexpected("no end-of-file record");
    return image;
}

// With flash at 0x08000000 the handler is at 0x08000040, and the result is 0x08000041.
std::uint32_t placeholder_reset_vector(const FirmwareLayout& layout) {
    return (layout.flash_base + static_cast<std::uint32_t>(reset_offset)) | 1;
}

// The image is 64 bytes of vectors, the reset handler at 64, the spin loop at 68 and the marker
// from 70 on, closed by a zero byte and filled with 0xFF to a multiple of 4. A 4-character marker
// ends at 75 and gets one filler byte.
std::vector<Segment> placeholder_firmware(const FirmwareLayout& layout, std::string_view marker) {
    // Zero filling matters: the reserved vectors are not written later and must stay 0.
    std::vector<std::uint8_t> bytes(spin_offset + 2, 0);
    put_word(bytes, 0, layout.initial_stack);
    put_word(bytes, 4, placeholder_reset_vector(layout));
    const std::uint32_t spin = (layout.flash_base + static_cast<std::uint32_t>(spin_offset)) | 1;
    // NMI, HardFault, MemManage, BusFault, UsageFault; then reserved words; SVCall, DebugMon,
    // PendSV and SysTick.
    for (std::size_t vector : {2, 3, 4, 5, 6, 11, 12, 14, 15})
        put_word(bytes, vector * 4, spin);
    put_half(bytes, reset_offset, 0xBF30);     // wfi
    // A Thumb branch counts from its own address plus 4. This one goes back 6 bytes, landing on
    // the wfi 2 bytes before it; the next goes back 4, landing on itself.
    put_half(bytes, reset_offset + 2, 0xE7FD); // b back to the wfi
    put_half(bytes, spin_offset, 0xE7FE);      // b . (spin where we stand)
    bytes.insert(bytes.end(), marker.begin(), marker.end());
    bytes.push_back(0);
    while (bytes.size() % 4)
        bytes.push_back(0xFF);
    return {Segment{layout.flash_base, std::move(bytes)}};
}

} // namespace korvo_standin
