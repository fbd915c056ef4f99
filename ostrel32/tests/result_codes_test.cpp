/*
 * Compares the library's error table with a golden list, entry by entry and through the lookup by
 * code, then checks that codes outside the list find no text.
 */
#include "exports/result_codes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "exports/export_text.hpp"
#include "golden_error_texts.hpp"

namespace {

TEST(ResultCodes, TableHoldsExactlyTheGoldenCodesAndTexts) {
    const auto table = ostrel32::error_texts();
    // Stops the test on a size mismatch, since the loop below indexes both tables with one
    // counter.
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
    // -129 shows that a negated code is not folded back.
    std::set<int> absent{0, -1, -129, 127, 203, 603, 1000, 32767, -32768};
    for (int c = 163; c <= 201; ++c) absent.insert(c);
    for (int c = 209; c <= 219; ++c) absent.insert(c);
    for (int c : absent) EXPECT_FALSE(ostrel32::error_text(c).has_value()) << c;
}

}  // namespace
