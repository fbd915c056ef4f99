// A client application's view of the built library: load it by name, look up the eleven
// RP1210 functions and call them before any client exists.
#include "ostrel32/rp1210_api.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "golden_error_texts.hpp"
#include "platform/system.hpp"

namespace {

// Tests the built library through its exported names alone: the suite loads it once, each test
// resolves the exports it needs to typed function pointers, and calls them directly. All tests
// share the one loaded library, which stays uninitialised throughout. The expected results are
// therefore those of calls that need no initialisation, or the codes by which the others refuse.
class LibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The library looks for its vendor file in the current directory (this program's
        // own empty folder) before the system's Windows directory. An empty file there,
        // which the reader refuses, keeps the library uninitialised whatever that
        // directory holds.
        std::ofstream(refused_ini, std::ios::binary);
        // The temporary stream above is already closed here, so the file exists before the library
        // loads. Opening a stream fails silently, which is why its presence is checked.
        ASSERT_TRUE(std::filesystem::is_regular_file(refused_ini));
        const auto path = std::filesystem::path(OSTREL32_LIBRARY_DIR) / platform::shared_library_file_name("ostrel32");
        auto loaded = platform::SharedLibrary::load(path);
        ASSERT_TRUE(loaded.has_value()) << path << ": " << loaded.error().message;
        library_.emplace(std::move(*loaded));
    }
    static void TearDownTestSuite() {
        // The library is let go before its vendor file disappears. The error_code overload keeps a
        // failed removal from throwing out of the teardown.
        library_.reset();
        std::error_code ignored;
        std::filesystem::remove(refused_ini, ignored);
    }

    static constexpr const char* refused_ini = "ostrel_ostrel32.ini";

    template <typename F>
    static F function(const char* name) {
        auto f = library_->function<F>(name);
        // ASSERT_NE works only in functions returning void, so a missing export is reported by
        // name and the null pointer is still returned.
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    // Optional, so that it can be empty before the suite's setup and after its teardown.
    static inline std::optional<platform::SharedLibrary> library_;
};

TEST_F(LibraryTest, ExportsAllElevenFunctions) {
    for (const char* name : {"RP1210_ClientConnect", "RP1210_ClientDisconnect", "RP1210_SendMessage",
                             "RP1210_ReadMessage", "RP1210_SendCommand", "RP1210_ReadVersion",
                             "RP1210_ReadDetailedVersion", "RP1210_GetHardwareStatus", "RP1210_GetErrorMsg",
                             "RP1210_GetLastErrorMsg", "RP1210_Ioctl"})
        EXPECT_NE(library_->symbol(name), nullptr) << name;
#ifndef _WIN32
    // Only the C interface is visible; the library's own functions stay inside.
    EXPECT_EQ(library_->symbol("_ZN8ostrel3212client_tableEv"), nullptr);
    // These are Itanium-mangled names: 8 and 10 are the lengths of "ostrel32" and "error_text",
    // and the final i is an int parameter. They must follow any change of signature, because an
    // outdated name also yields null.
    EXPECT_EQ(library_->symbol("_ZN8ostrel3210error_textEi"), nullptr);
#endif
}

TEST_F(LibraryTest, ReadsTheVersionTexts) {
    auto read_version = function<rp1210::ReadVersionFn>("RP1210_ReadVersion");
    char dll_major = 0, dll_minor = 0, api_major = 0, api_minor = 0;
    read_version(&dll_major, &dll_minor, &api_major, &api_minor);
    // Each part is one character without a terminator: '6', '1', '4' and '0' join to "6140". This
    // call answers without initialisation.
    EXPECT_EQ(std::string({dll_major, dll_minor, api_major, api_minor}), "6140");

    // Without a usable vendor file the library does not initialise: nothing is written.
    auto detailed = function<rp1210::ReadDetailedVersionFn>("RP1210_ReadDetailedVersion");
    std::array<char, 17> api, dll, fw;
    // The filler exposes any write, even of an empty text, whose terminator would replace the
    // first '#'.
    api.fill('#');
    dll.fill('#');
    fw.fill('#');
    EXPECT_EQ(detailed(0, api.data(), dll.data(), fw.data()), 128);
    EXPECT_EQ(api[0], '#');
    EXPECT_EQ(dll[0], '#');
    EXPECT_EQ(fw[0], '#');
}

TEST_F(LibraryTest, ReadsEveryErrorText) {
    auto get_error = function<rp1210::GetErrorMsgFn>("RP1210_GetErrorMsg");
    for (const auto& entry : golden::error_texts) {
        std::array<char, 80> text;
        text.fill('#');
        EXPECT_EQ(get_error(entry.code, text.data()), 0) << entry.code;
        // strnlen keeps the read within the 80 bytes if no terminator was written; the leftover
        // '#' characters would then fail the comparison.
        EXPECT_EQ(std::string(text.data(), strnlen(text.data(), text.size())), entry.text);
    }
    std::array<char, 80> text;
    // Codes 0 and 999 have no text and give 154, as does a null buffer with code 128.
    EXPECT_EQ(get_error(0, text.data()), 154);
    EXPECT_EQ(get_error(999, text.data()), 154);
    EXPECT_EQ(get_error(128, nullptr), 154);
}

TEST_F(LibraryTest, BadArgumentsAndUnknownClientsGetTheirCodes) {
    auto connect = function<rp1210::ClientConnectFn>("RP1210_ClientConnect");
    auto disconnect = function<rp1210::ClientDisconnectFn>("RP1210_ClientDisconnect");
    auto send = function<rp1210::SendMessageFn>("RP1210_SendMessage");
    auto read = function<rp1210::ReadMessageFn>("RP1210_ReadMessage");
    auto command = function<rp1210::SendCommandFn>("RP1210_SendCommand");
    auto status = function<rp1210::GetHardwareStatusFn>("RP1210_GetHardwareStatus");
    auto last_error = function<rp1210::GetLastErrorMsgFn>("RP1210_GetLastErrorMsg");
    auto ioctl = function<rp1210::IoctlFn>("RP1210_Ioctl");

    char protocol[] = "J1939:Baud=250";
    std::array<char, 80> buffer{};
    std::int32_t sub = 0;
    EXPECT_EQ(connect(nullptr, 1, protocol, 0, 0, 0), 128);
    // A null protocol and negative sizes still give 128, so initialisation is checked ahead of the
    // arguments.
    EXPECT_EQ(connect(nullptr, 1, nullptr, -1, -1, 0), 128);
    for (std::int16_t id : {1, 0, 127, -1, 300}) {
        EXPECT_EQ(disconnect(id), 129) << id;
        EXPECT_EQ(send(id, buffer.data(), 5, 0, 0), 129) << id;
        // The client is checked before the message: a null buffer and a length of -1 still give
        // 129.
        EXPECT_EQ(send(id, nullptr, -1, 0, 0), 129) << id;
        // Read returns its error codes negated, so an unknown client is -129 here, not 129.
        EXPECT_EQ(read(id, buffer.data(), 80, 1), -129) << id;
        // Unlike send, read checks its buffer before the client: a null pointer, or a size of 0 or
        // -1, gives -141 even for an unknown id.
        EXPECT_EQ(read(id, nullptr, 80, 0), -141) << id;
        EXPECT_EQ(read(id, buffer.data(), 0, 0), -141) << id;
        EXPECT_EQ(read(id, buffer.data(), -1, 0), -141) << id;
        EXPECT_EQ(command(3, id, nullptr, 0), 129) << id;
        EXPECT_EQ(command(215, id, buffer.data(), -1), 129) << id;
        EXPECT_EQ(status(id, buffer.data(), 64, 0), 129) << id;
        EXPECT_EQ(last_error(154, &sub, buffer.data(), id), 129) << id;
        EXPECT_EQ(ioctl(id, 1, nullptr, nullptr), 128) << id;  // not initialised comes first
    }
    // Every last_error call above was refused with 129, and none left a nonzero value here.
    EXPECT_EQ(sub, 0);
}

}  // namespace
