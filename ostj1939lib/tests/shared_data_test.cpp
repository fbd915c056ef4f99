#include <gtest/gtest.h>

#include <cstring>

#include "ostj1939lib/shared_data.hpp"
#include "test_support/scenario.hpp"

namespace {

// Child: opens the block and reports whether it found it existing with the parent's bytes.
OST_SCENARIO(open_shared_block) {
    auto block = ostj1939lib::SharedMemory::open_or_create(args.at(0), std::stoul(args.at(1)));
    if (!block) return 10;
    if (block->created()) return 11;
    return block->payload()[0] == 0x5A ? 0 : 12;
}

TEST(SharedMemory, SecondProcessOpensTheBlockTheFirstCreated) {
    auto block = ostj1939lib::SharedMemory::open_or_create("j1939_test_block", 840);
    ASSERT_TRUE(block) << block.error().message;
    EXPECT_TRUE(block->created());
    std::uint32_t header[2];
    std::memcpy(header, block->view(), sizeof header);
    EXPECT_EQ(header[0], 840u);
    EXPECT_EQ(header[1], 0u);
    block->payload()[0] = 0x5A;
    EXPECT_EQ(ost_test::run_scenario("open_shared_block", {"j1939_test_block", "840"}).exit_code, 0);
    // Another payload size is refused and leaves the block as it was.
    EXPECT_EQ(ost_test::run_scenario("open_shared_block", {"j1939_test_block", "1280"}).exit_code, 10);
    EXPECT_EQ(block->payload()[0], 0x5A);
    std::memcpy(header, block->view(), sizeof header);
    EXPECT_EQ(header[0], 840u);
}

TEST(SharedMemory, RefusesBadRequestsAndIsFreshAfterTheLastHolder) {
    EXPECT_FALSE(ostj1939lib::SharedMemory::open_or_create("j1939_test_zero", 0));
    EXPECT_FALSE(ostj1939lib::SharedMemory::open_or_create(std::string("j1939\0x", 7), 16));
    {
        auto block = ostj1939lib::SharedMemory::open_or_create("j1939_test_fresh", 16);
        ASSERT_TRUE(block);
        block->payload()[3] = 7;
    }
    auto again = ostj1939lib::SharedMemory::open_or_create("j1939_test_fresh", 16);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->created());
    EXPECT_EQ(again->payload()[3], 0);
}

}  // namespace
