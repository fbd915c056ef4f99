// Loads the RP1210 library by name and prints its version texts.
//   rp1210_version [library path]
#include <cstdint>
#include <cstdio>

#include "platform/system.hpp"

#if defined(_WIN32) && !defined(_WIN64)
// Must match the library's convention on 32-bit Windows, where a mismatch upsets the stack; on
// other targets it expands to nothing.
#define RP1210_CALL __stdcall
#else
#define RP1210_CALL
#endif

using ReadVersionFn = void(RP1210_CALL*)(char*, char*, char*, char*);
using ReadDetailedVersionFn = std::int16_t(RP1210_CALL*)(std::int16_t, char*, char*, char*);

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : platform::shared_library_file_name("ostrel32");
    auto library = platform::SharedLibrary::load(path);
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().message.c_str());
        return 1;
    }
    auto read_version = library->function<ReadVersionFn>("RP1210_ReadVersion");
    auto read_detailed = library->function<ReadDetailedVersionFn>("RP1210_ReadDetailedVersion");
    // Both functions are required; a library with only one of them is turned down before any call.
    if (read_version == nullptr || read_detailed == nullptr) {
        std::fprintf(stderr, "%s lacks the RP1210 version functions\n", path.c_str());
        return 1;
    }
    // Each version part is a single character, not a terminated string, hence the %c below.
    char dll_major = 0, dll_minor = 0, api_major = 0, api_minor = 0;
    read_version(&dll_major, &dll_minor, &api_major, &api_minor);
    std::printf("RP1210_ReadVersion: DLL %c.%c, API %c.%c\n", dll_major, dll_minor, api_major, api_minor);

    // Sixteen characters and a closing zero each. Zero-filled, so they print as empty texts if the
    // call leaves them untouched.
    char api[17] = {}, dll[17] = {}, firmware[17] = {};
    // No client is connected in this program; 0 is passed as the client number. The result is
    // printed and does not affect the exit code.
    const std::int16_t result = read_detailed(0, api, dll, firmware);
    std::printf("RP1210_ReadDetailedVersion: result %d, API \"%s\", DLL \"%s\", firmware \"%s\"\n", result, api, dll,
                firmware);
    return 0;
}
