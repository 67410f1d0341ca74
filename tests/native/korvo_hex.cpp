// The Intel HEX writer and reader, and the placeholder image the build writes.

#include "intel_hex.h"

#include <gtest/gtest.h>

#include <numeric>

namespace korvo_standin {
namespace {

// Checks an Intel HEX writer and reader from both sides: written text is compared record by
// record, broken texts must give an exact error, and two tests pass an image through both.
// lines_of cuts the text into records, and counting fills segments with bytes that tell their own
// place. The last test reads the placeholder image as the processor would, from the vectors to the
// instructions they point at.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // Every line, the last included, must end in CRLF, because the step to end + 2 counts on a
        // match.
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::vector<std::uint8_t> counting(std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    return bytes;
}

TEST(KorvoHex, WritesRecordsWithTheirChecksums)
{
    // Twenty bytes make one record of 16 and one of 4 at offset 0x0010. A checksum brings the byte
    // sum to zero modulo 256: 02 + 04 + 08 = 0E, and 0E + F2 = 100.
    const std::string text = write_intel_hex({{0x08000000, counting(20)}}, 0x08000041);
    EXPECT_EQ(lines_of(text), (std::vector<std::string>{
                                  ":020000040800F2",
                                  ":100000000102030405060708090A0B0C0D0E0F1068",
                                  ":0400100011121314A2",
                                  ":0400000508000041AE",
                                  ":00000001FF",
                              }));
}

TEST(KorvoHex, StartsANewUpperAddressAtEach64KiBBoundary)
{
    // Eight bytes lie below 0x08010000 and eight above, so the first segment alone needs two upper
    // addresses.
    const std::vector<Segment> segments = {{0x0800FFF8, counting(16)}, {0x08020000, counting(3)}};
    const std::string text = write_intel_hex(segments, std::nullopt);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], ":020000040800F2");
    EXPECT_TRUE(lines[1].starts_with(":08FFF800")) << lines[1];
    EXPECT_EQ(lines[2], ":020000040801F1");
    EXPECT_TRUE(lines[3].starts_with(":08000000")) << lines[3];
    EXPECT_EQ(lines[4], ":020000040802F0");
    EXPECT_EQ(lines.back(), ":00000001FF");

    auto image = read_intel_hex(text);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->memory.size(), 19u);
    EXPECT_EQ(image->memory.at(0x0800FFF8), 1);
    // The sixteenth byte: 0x08010007 - 0x0800FFF8 = 15, and counting starts at 1.
    EXPECT_EQ(image->memory.at(0x08010007), 16);
    EXPECT_EQ(image->memory.at(0x08020002), 3);
    EXPECT_FALSE(image->entry.has_value());
}

TEST(KorvoHex, ReaderRefusesBrokenFiles)
{
    // The unknown type carries a right checksum (07 + F9 = 100), so only its type can be refused.
    // The short record's sum is wrong too, so its message shows that the length is judged before
    // the checksum.
    const struct {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"bad checksum", ":0400000508000041AF\r\n:00000001FF\r\n", "line 1: bad checksum"},
        {"no end record", ":020000040800F2\r\n", "no end-of-file record"},
        {"data after the end", ":00000001FF\r\n:020000040800F2\r\n", "line 2: data after the end-of-file record"},
        {"not hexadecimal", ":0200000408G0F2\r\n:00000001FF\r\n", "line 1: not a hexadecimal digit"},
        {"short record", ":0400000508F2\r\n:00000001FF\r\n", "line 1: the length does not match the record"},
        {"no colon", "020000040800F2\r\n", "line 1: not a record"},
        {"unknown type", ":00000007F9\r\n", "line 1: unknown record type 7"},
    };
    for (const auto& c : cases) {
        auto image = read_intel_hex(c.text);
        ASSERT_FALSE(image.has_value()) << c.what;
        EXPECT_EQ(image.error(), c.error) << c.what;
    }
}

TEST(KorvoHex, PlaceholderIsAVectorTableWithAnIdleLoop)
{
    const FirmwareLayout layout{0x08000000, 0x20005000};
    auto image = read_intel_hex(write_intel_hex(placeholder_firmware(layout, "marker"), placeholder_reset_vector(layout)));
    ASSERT_TRUE(image.has_value()) << image.error();
    // Words are little-endian, so the bytes are taken from the highest address down.
    auto word = [&](std::uint32_t address) {
        std::uint32_t value = 0;
        for (int index = 3; index >= 0; --index)
            value = value << 8 | image->memory.at(address + static_cast<std::uint32_t>(index));
        return value;
    };
    auto half = [&](std::uint32_t address) { return static_cast<std::uint16_t>(word(address) & 0xFFFF); };
    EXPECT_EQ(word(0x08000000), 0x20005000u);
    const std::uint32_t reset = word(0x08000004);
    EXPECT_EQ(reset & 1, 1u) << "Thumb bit";
    EXPECT_EQ(image->entry, reset);
    EXPECT_EQ(half(reset & ~1u), 0xBF30) << "wfi";
    // b back to the wfi: the target is the branch's address + 4 + 2 × (sign-extended imm11).
    const std::uint16_t branch = half((reset & ~1u) + 2);
    ASSERT_EQ(branch & 0xF800, 0xE000);
    // Sign-extends 11 bits: for a branch two bytes after its target the field is 0x7FD, which
    // gives 0x3FD - 0x400 = -3, and 2 + 4 - 6 = 0.
    const int offset = ((branch & 0x7FF) ^ 0x400) - 0x400;
    EXPECT_EQ((reset & ~1u) + 2 + 4 + 2 * offset, reset & ~1u);
    // Vector 3, at offset 0x0C. In 0xE7FE the field is -2, so the branch lands on its own address.
    const std::uint32_t fault = word(0x0800000C);
    EXPECT_EQ(half(fault & ~1u), 0xE7FE) << "the HardFault handler spins";
}

} // namespace
} // namespace korvo_standin
