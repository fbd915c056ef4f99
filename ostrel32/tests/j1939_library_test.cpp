// An application's view of the J1939 interface of the built library: the thirteen j1939_
// functions are exported next to the RP1210 ones and answer through the library's own
// copy of the stack.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "ostj1939lib/j1939_api.hpp"
#include "platform/system.hpp"

namespace {

TEST(J1939LibraryTest, ExportsTheThirteenFunctionsAndTheyAnswer) {
    const auto path = std::filesystem::path(OSTREL32_LIBRARY_DIR) / platform::shared_library_file_name("ostrel32");
    auto loaded = platform::SharedLibrary::load(path);
    ASSERT_TRUE(loaded.has_value()) << path << ": " << loaded.error().message;
    for (const char* name :
         {"j1939_create_channel", "j1939_destroy_channel", "j1939_open_channel", "j1939_close_channel",
          "j1939_claim_address", "j1939_remove_address_claim", "j1939_configure_shared_address_table",
          "j1939_register_callbacks", "j1939_read", "j1939_write", "j1939_set_channel_option",
          "j1939_get_channel_option", "j1939_start_log"}) {
        EXPECT_NE(loaded->symbol(name), nullptr) << name;
    }
    using ReadFn = J1939ReadResult(J1939_CALL*)(std::int32_t, std::uint8_t*, std::uint32_t, std::int32_t);
    using ConfigureFn = std::int32_t(J1939_CALL*)();
    const auto read = loaded->function<ReadFn>("j1939_read");
    const auto configure = loaded->function<ConfigureFn>("j1939_configure_shared_address_table");
    ASSERT_NE(read, nullptr);
    ASSERT_NE(configure, nullptr);
    EXPECT_EQ(read(12345, nullptr, 0, 0).status, -2);  // no such channel
    EXPECT_EQ(configure(), 0);
    EXPECT_EQ(configure(), -1);  // once per process
}

}  // namespace
