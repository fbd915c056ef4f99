/*
 * Checks logging through a logger that copies the records it is handed into the test's own vector,
 * and through an argument that counts how often it is turned into text. A debug record must cause
 * no formatting, while the error and info records arrive in the order of the calls. The installed
 * logger is shared state, so the test resets it before and after.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/log.hpp"

namespace {

struct Captured {
    logging::Level level;
    std::string target;
    std::optional<std::uint32_t> rp1210;
    std::string message;
};

class CapturingLogger : public logging::Logger {
public:
    // Keeps references, so both objects must outlive the installed logger.
    explicit CapturingLogger(std::vector<Captured>& sink, int& formatted) : sink_(sink), formatted_(formatted) {}
    bool enabled(const logging::Metadata& meta) const override { return meta.level <= logging::Level::Info; }
    void write(const logging::Record& r) override {
        ++formatted_;
        // Target and message are copied, to be readable after this call returns.
        sink_.push_back({r.meta.level, std::string(r.meta.target), r.meta.rp1210, std::string(r.message)});
    }

private:
    std::vector<Captured>& sink_;
    int& formatted_;
};

struct CountsFormatting {
    int* count;
};

}  // namespace

template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<int> {
    auto format(const CountsFormatting& c, fmt::format_context& ctx) const {
        // Counts the formatting itself, whether or not a logger gets the text.
        ++*c.count;
        return fmt::formatter<int>::format(0, ctx);
    }
};

namespace {

TEST(Logging, OneInstallationFormatsOnlyEnabledRecords) {
    logging::detail::reset_for_testing();
    std::vector<Captured> records;
    int written = 0;
    EXPECT_TRUE(logging::install(std::make_unique<CapturingLogger>(records, written)));
    EXPECT_FALSE(logging::install(std::make_unique<CapturingLogger>(records, written)));

    int formatted = 0;
    logging::debug("ostbus", "hidden {}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);  // a disabled record is never built
    logging::error("ostrel32", logging::Rp1210{1}, "Invalid device ID: {}", 7);
    logging::info("ostbus::can_handle", "plain");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Invalid device ID: 7");
    EXPECT_EQ(records[0].rp1210, 1u);
    EXPECT_EQ(records[0].target, "ostrel32");
    EXPECT_FALSE(records[1].rp1210);
    // Needed before records and written go out of scope, as the installed logger refers to them.
    logging::detail::reset_for_testing();
}

TEST(Logging, HexBytes) {
    const unsigned char bytes[] = {0x0A, 0xFF, 0x01};
    EXPECT_EQ(logging::hex_bytes(bytes, 3), "0A FF 01");
    EXPECT_EQ(logging::hex_bytes(bytes, 0), "");
}

}  // namespace
