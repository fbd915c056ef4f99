#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ostj1939lib/shared_data.hpp"
#include "ostj1939lib/shared_data_manager.hpp"
#include "platform/system.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace {

// Child: opens the block and reports whether it found it existing with the parent's bytes.
OST_SCENARIO(open_shared_block) {
    auto block = ostj1939lib::SharedMemory::open_or_create(args.at(0), std::stoul(args.at(1)));
    if (!block) return 10;
    if (block->created()) return 11;
    return block->payload()[0] == 0x5A ? 0 : 12;
}

// Child, with the named objects of the prefix `args[0]`: the last holder of the address
// table, in use (a channel handle drawn), ends: it stops between letting go of the table's
// two names, creating the file `args[1]` there, to be killed.
OST_SCENARIO(address_table_ending_in_use) {
    platform::set_environment("OSTREL_OBJECT_PREFIX", args.at(0));
    auto manager = ostj1939lib::SharedDataManager::create();
    if (!manager || (*manager)->next_channel_handle() != 1) return 99;
    ost_test::stop_at_store_point(ostj1939lib::table_names_pause_point, args.at(1));
    (*manager)->release_names_at_process_end();
    return 98;
}

// Child, with the named objects of the prefix `args[0]`: opens the address table and
// answers the channel handle it draws.
OST_SCENARIO(address_table_opener) {
    platform::set_environment("OSTREL_OBJECT_PREFIX", args.at(0));
    auto manager = ostj1939lib::SharedDataManager::create();
    return manager ? static_cast<int>((*manager)->next_channel_handle()) : 99;
}

// A process that opens the table while its last holder lets go of its names at the end
// never uses the table still in use there under a mutex of its own: on POSIX it gets a
// table of its own (handle 1); on Windows the names go only with the ending process, so it
// shares table and mutex with it (handle 2).
TEST(SharedAddressTable, AnOpenerWhileTheLastHolderEndsNeverSharesTheTableUnderAnotherMutex) {
    const std::string prefix = platform::environment("OSTREL_OBJECT_PREFIX").value_or("") + "ending-";
    ost_test::TempDir dir;
    const std::filesystem::path marker = dir.path() / "stopped";
    auto ending = ost_test::start_scenario("address_table_ending_in_use", {prefix, marker.string()});
    ASSERT_TRUE(ending) << ending.error().message;
    ASSERT_TRUE(ost_test::eventually([&] { return std::filesystem::exists(marker); }));
#ifdef _WIN32
    EXPECT_EQ(ost_test::run_scenario("address_table_opener", {prefix}).exit_code, 2);
#else
    EXPECT_EQ(ost_test::run_scenario("address_table_opener", {prefix}).exit_code, 1);
#endif
    ending->kill();
    ASSERT_TRUE(ending->wait(std::chrono::seconds(10)));
    // With the ending process gone the table starts afresh (and its last holder removes it).
    EXPECT_EQ(ost_test::run_scenario("address_table_opener", {prefix}).exit_code, 1);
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

// Owners are named by process id and start stamp: an entry whose id is in use by a live
// process (this one or a stranger) with another stamp was left by a process that ended.
TEST(SharedAddressTable, EntriesOfEndedOwnersAreReclaimedEvenWhenTheirIdIsInUseAgain) {
    auto stranger = ost_test::start_scenario("stay_until_killed");
    ASSERT_TRUE(stranger) << stranger.error().message;
    const std::uint32_t self = platform::current_process_id();
    const std::uint32_t own_stamp = platform::current_process_start_stamp();
    const std::uint32_t stranger_stamp = platform::process_start_stamp(stranger->pid());
    ASSERT_NE(stranger_stamp, 0u);
    struct Owner {
        std::uint32_t pid, stamp;
        bool reclaimed;
    };
    const std::vector<Owner> owners{{self, own_stamp, false},
                                    {self, own_stamp + 1, true},
                                    {stranger->pid(), stranger_stamp, false},
                                    {stranger->pid(), stranger_stamp + 1, true}};
    std::vector<ostj1939lib::AddressClaimEntry> claims(owners.size());
    std::vector<ostj1939lib::TpSessionOwner> slots(owners.size());
    for (std::size_t i = 0; i < owners.size(); ++i) {
        claims[i].state = ostj1939lib::AddressClaimState::Claimed;
        claims[i].address = static_cast<std::uint8_t>(0x40 + i);
        claims[i].owner_process = slots[i].owner_process = owners[i].pid;
        claims[i].owner_start_stamp = slots[i].owner_start_stamp = owners[i].stamp;
        slots[i].channel_handle = static_cast<std::uint32_t>(i + 1);
    }
    EXPECT_EQ(ostj1939lib::reclaim_dead_claims(claims).size(), 2u);
    ostj1939lib::reclaim_dead_tp_owners(slots);
    for (std::size_t i = 0; i < owners.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(claims[i].state == ostj1939lib::AddressClaimState::Unclaimed, owners[i].reclaimed);
        EXPECT_EQ(slots[i].channel_handle == 0, owners[i].reclaimed);
    }
}

}  // namespace
