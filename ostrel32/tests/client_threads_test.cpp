// Joining a client's threads at its disconnect or before a bit-rate change: a join that
// fails is logged and survived.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connect/client_support.hpp"
#include "test_support/capture_log.hpp"

namespace ostrel32 {
namespace {

using namespace std::chrono_literals;

constexpr char target[] = "ostrel32::client_threads_test";

// A thread whose body joins the thread itself through `slot`, as a client thread does that
// ends up stopping the client it runs for. Whether the slot was let go of, once the join
// came back.
bool join_from_itself(const char* which, const char* occasion) {
    struct Shared {
        std::optional<std::thread> slot;
        std::promise<void> placed;
        std::promise<bool> let_go;
    };
    auto shared = std::make_shared<Shared>();
    auto placed = shared->placed.get_future();
    auto let_go = shared->let_go.get_future();
    shared->slot.emplace([shared, placed = std::move(placed), which, occasion]() mutable {
        placed.wait();
        join_client_thread(shared->slot, which, 7, target, occasion);
        shared->let_go.set_value(!shared->slot.has_value());
    });
    shared->placed.set_value();
    if (let_go.wait_for(10s) != std::future_status::ready) return false;
    return let_go.get();
}

// Joining a thread that is no thread at all, through the same function.
bool join_no_thread(const char* which, const char* occasion) {
    std::optional<std::thread> slot{std::in_place};
    join_client_thread(slot, which, 7, target, occasion);
    return !slot.has_value();
}

TEST(ClientThreads, AFailedJoinIsLoggedAndTheThreadLetGo) {
    struct Case {
        const char* name;
        bool (*join)(const char* which, const char* occasion);
        const char* which;
        const char* occasion;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"the thread itself", join_from_itself, "Tx", "disconnect",
         "Failed to join Tx thread during disconnect for client ID 7: "},
        {"the thread itself, before a change", join_from_itself, "baud change", "a bit-rate change",
         "Failed to join baud change thread during a bit-rate change for client ID 7: "},
        {"no thread", join_no_thread, "Rx", "disconnect",
         "Failed to join Rx thread during disconnect for client ID 7: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ost_test::CaptureLog log;
        EXPECT_TRUE(c.join(c.which, c.occasion));
        const auto messages = log.messages(target);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind(c.logged, 0), 0u) << messages[0];
        EXPECT_GT(messages[0].size(), c.logged.size()) << "the failure's text is missing";
    }
}

TEST(ClientThreads, AJoinedThreadHasEndedAndIsLetGoWithoutARecord) {
    ost_test::CaptureLog log;
    bool ran = false;
    std::optional<std::thread> slot{std::in_place, [&ran] { ran = true; }};
    join_client_thread(slot, "Tx", 7, target);
    EXPECT_FALSE(slot.has_value());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(log.messages(target).empty());
}

}  // namespace
}  // namespace ostrel32
