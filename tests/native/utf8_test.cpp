/*
 * Runs a table of byte strings through to_utf8_lossy and is_valid_utf8 and checks both against one
 * expected repair, so the two must agree on which input is ill-formed.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace korvo_studio_lib::platform;

namespace {

// U+FFFD encoded in UTF-8, so each R in the table stands for one replacement.
const std::string R = "\xEF\xBF\xBD";

} // namespace

// One U+FFFD for each maximal subpart of an ill-formed sequence, never one per byte.
TEST(Utf8, RepairReplacesEachMaximalBadSubpartOnce) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string repaired;
    };
    const Case cases[] = {
        {"valid text stays", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"truncated three-byte before ASCII", "\xE2\x82" "a", R + "a"},
        {"truncated four-byte at the end", "x\xF0\x9F\x98", "x" + R},
        {"stray continuation bytes each", "\x80\x80", R + R},
        {"overlong lead", "\xC0\xAF", R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"lead then a new lead", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.repaired) << c.name;
        // Only the first row's bytes equal their repair; the other rows therefore expect false
        // here.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.repaired) << c.name;
        EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.bytes))) << c.name;
    }
}
