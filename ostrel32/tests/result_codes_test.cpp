#include "result_codes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "export_text.hpp"
#include "golden_error_texts.hpp"

namespace {

TEST(ResultCodes, TableHoldsExactlyTheGoldenCodesAndTexts) {
    const auto table = ostrel32::error_texts();
    ASSERT_EQ(table.size(), std::size(golden::error_texts));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].code, golden::error_texts[i].code);
        EXPECT_EQ(table[i].text, golden::error_texts[i].text) << "code " << table[i].code;
    }
    for (const auto& entry : golden::error_texts) {
        EXPECT_EQ(ostrel32::error_text(entry.code), entry.text);
        EXPECT_LE(entry.text.size(), 77u);
        for (char c : entry.text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << entry.code;
    }
}

TEST(ResultCodes, CodesWithoutTextFindNothing) {
    std::set<int> absent{0, -1, -129, 127, 203, 603, 1000, 32767, -32768};
    for (int c = 163; c <= 201; ++c) absent.insert(c);
    for (int c = 209; c <= 219; ++c) absent.insert(c);
    for (int c : absent) EXPECT_FALSE(ostrel32::error_text(c).has_value()) << c;
}

TEST(ExportText, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"J1939:Baud=250", "J1939:Baud=250"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                           // cut-off sequence
        {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},               // one replacement for the valid prefix
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(ostrel32::lossy_utf8(c.input), c.expected) << c.input;
}

}  // namespace
