// A library with the two RP1210 version functions that write nothing at all.

#include <cstdint>

#if defined(_WIN32)
#define SILENT_EXPORT extern "C" __declspec(dllexport)
#else
#define SILENT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

SILENT_EXPORT void RP1210_ReadVersion(char*, char*, char*, char*) {}

SILENT_EXPORT std::int16_t RP1210_ReadDetailedVersion(std::int16_t, char*, char*, char*) { return 129; }
