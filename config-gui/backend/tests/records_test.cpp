// The JSON form of the records sent to the page, and the broken-lock rule of the states.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ostedit/guarded.hpp"
#include "ostedit/records.hpp"

namespace ostedit {
namespace {

// Cases compare dumped text rather than parsed values, so the order of the keys and a written null
// count as well.
TEST(Records, EveryKeyIsWrittenAbsentValuesAsNull) {
    SessionData filled;
    filled.api_info = ApiInfo{"6.1.0.18", std::nullopt};
    filled.config_info = ConfigInfo{"C:\\Windows\\ostrel32.ini", true, std::nullopt, true, false};
    // This device has no EAN and no channel. As a connected device its EAN becomes an empty string
    // and the channel is dropped, while the device-changed payload leaves both keys out.
    const ostrel32::config::Device device{"Duo", std::nullopt, 5, std::nullopt, 2};
    struct Case {
        Json json;
        const char* text;
    };
    const Case cases[] = {
        {to_json(SessionData{}),
         R"({"version":"6.1.0.18","platform":"windows","fullScreenMode":false,"apiInfo":null,"configInfo":null})"},
        {to_json(filled),
         R"({"version":"6.1.0.18","platform":"windows","fullScreenMode":false,)"
         R"("apiInfo":{"dllVersion":"6.1.0.18","ostbusVersion":null},)"
         R"("configInfo":{"configFile":"C:\\Windows\\ostrel32.ini","exists":true,"version":null,"valid":true,"modified":false,"loadError":null}})"},
        {to_json(to_connected_device(device)),
         R"({"deviceName":"Duo","deviceEan":"","serialNumber":5,"channelCount":2})"},
        {to_json(to_connected_device({"Solo", "20-00000-01234-5", std::nullopt, 0, std::nullopt})),
         R"({"deviceName":"Solo","deviceEan":"20-00000-01234-5","serialNumber":0,"channelCount":0})"},
        {to_json(DeviceChangedPayload{4, device}),
         R"({"deviceIndex":4,"device":{"name":"Duo","serial":5,"channel_count":2}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.json.dump(), c.text);
}

TEST(Guarded, AHolderThatFailsBreaksTheLockForGood) {
    Guarded<int> state(1);
    {
        // The access must end with this block before the next lock() is made. The first star opens
        // the result, the second reaches the guarded int.
        auto access = state.lock();
        ASSERT_TRUE(access);
        **access = 2;
    }
    {
        auto access = state.lock();
        ASSERT_TRUE(access);
        EXPECT_EQ(**access, 2);  // a normal release keeps the lock usable
    }
    // The throw destroys the access during unwinding, and that release is what breaks the lock.
    // The 3 is already written by then, but no later holder gets to see it.
    EXPECT_THROW(
        {
            auto access = state.lock();
            ASSERT_TRUE(access);
            **access = 3;
            throw std::runtime_error("failed inside");
        },
        std::runtime_error);
    // The second attempt shows that reporting the error does not clear it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto access = state.lock();
        ASSERT_FALSE(access);
        EXPECT_EQ(access.error().message, "poisoned lock: another task failed inside");
    }

    // A lock taken and released while an exception is already on its way is not broken.
    Guarded<int> other(0);
    try {
        // The throw below destroys the locker, so its lock is both taken and released with an
        // exception in flight. A release that only asked whether some exception is active would
        // wrongly break this lock.
        struct LocksInDestructor {
            Guarded<int>& state;
            ~LocksInDestructor() {
                auto access = state.lock();
                if (access) **access = 1;
            }
        } locker{other};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(other.lock());
}

}  // namespace
}  // namespace ostedit
