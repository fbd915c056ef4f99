/*
 * Tests the UTF-8 helpers on text given as raw bytes: replacing ill-formed parts with U+FFFD,
 * judging validity, and decoding one character.
 */
#include <gtest/gtest.h>

#include "platform/utf8.hpp"

namespace {

TEST(Utf8, LossyReplacesEachIllFormedPart) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Expected values follow the longest valid start: E2 82 is cut off and gets one mark, while F4
    // cannot be followed by 90, so all four bytes get their own.
    const Case cases[] = {
        {"J1939:Baud=250", "J1939:Baud=250"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                                  // cut-off sequence
        {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},                      // one replacement for the valid start
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::utf8::lossy(c.input), c.expected) << c.input;
        // Lossy conversion leaves well-formed text unchanged, so equality doubles as the expected
        // validity.
        EXPECT_EQ(platform::utf8::valid(c.input), c.input == c.expected) << c.input;
    }
}

// One character for each length from 1 to 4 bytes; C2 85 gives (2 << 6) | 5 = 0x85.
TEST(Utf8, CodePoints) {
    EXPECT_EQ(platform::utf8::code_point("A"), U'A');
    EXPECT_EQ(platform::utf8::code_point("\xC2\x85"), U'\u0085');
    EXPECT_EQ(platform::utf8::code_point("\xE2\x82\xAC"), U'\u20AC');
    EXPECT_EQ(platform::utf8::code_point("\xF0\x9F\x98\x80"), U'\U0001F600');
}

}  // namespace
