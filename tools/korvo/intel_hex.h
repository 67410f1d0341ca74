#pragma once

// Intel HEX images: the writer the build uses and a reader that checks every record.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo_standin {

struct Segment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes = {};
};

// Data records of up to 16 bytes, an extended linear address record (type 04) wherever the
// upper 16 address bits change, a start linear address record (type 05) when an entry point is
// given, and the end-of-file record.
std::string write_intel_hex(const std::vector<Segment>& segments, std::optional<std::uint32_t> entry);

struct HexImage {
    std::map<std::uint32_t, std::uint8_t> memory = {};
    std::optional<std::uint32_t> entry = {};
};

// Rejects bad characters, lengths, checksums, unknown record types, data after the end record
// and a missing end record, naming the line.
std::expected<HexImage, std::string> read_intel_hex(std::string_view text);

struct FirmwareLayout {
    std::uint32_t flash_base = 0;
    std::uint32_t initial_stack = 0;
};

// The stand-in's placeholder firmware: a Cortex-M vector table whose reset handler is an idle
// loop (wfi; b back) and whose other handlers spin, followed by a marker text.
std::vector<Segment> placeholder_firmware(const FirmwareLayout& layout, std::string_view marker);
// The address of the reset handler with the Thumb bit set, as the vector table holds it.
std::uint32_t placeholder_reset_vector(const FirmwareLayout& layout);

} // namespace korvo_standin
