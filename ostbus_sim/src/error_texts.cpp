/*
 * Turns a driver status into a fixed English text by direct lookup in a constant table. Statuses
 * are zero or negative, so the negated status is the index, and the order of the entries is the
 * mapping itself: an entry inserted in the middle would shift the text of every status after it.
 * Values outside the table get one common fallback text.
 */
#include "error_texts.hpp"

namespace ostbus_sim {
namespace {

// Indexed by -status.
constexpr std::string_view texts[] = {
    "No error",                                  // 0
    "Error in parameter",                        // -1
    "No messages available",                     // -2
    "Specified device not found",                // -3
    "Out of memory",                             // -4
    "No channels available",                     // -5
    "Interrupted by signal",                     // -6
    "Timeout occurred",                          // -7
    "Library not initialized",                   // -8
    "No more handles",                           // -9
    "Handle is invalid",                         // -10
    "Error in the ini-file",                     // -11
    "Driver failure",                            // -12
    "Transmit buffer overflow",                  // -13
    "Reserved error 1",                          // -14
    "A hardware error has occurred",             // -15
    "Can not find requested library",            // -16
    "A library function is missing",             // -17
    "Library initialization failed",             // -18
    "Operation not supported by hardware",       // -19
    "Reserved error 5",                          // -20
    "Reserved error 6",                          // -21
    "Reserved error 2",                          // -22
    "Can not load or open the device driver",    // -23
    "The device driver reported an error",       // -24
    "Can not find the configuration manager",    // -25
    "Card not found",                            // -26
    "Reserved error 7",                          // -27
    "Error in the registry",                     // -28
    "The license is not valid",                  // -29
    "Internal error in the driver",              // -30
    "Access denied",                             // -31
    "Not implemented",                           // -32
    "Device file error",                         // -33
    "Host file error",                           // -34
    "Disk error",                                // -35
    "CRC error",                                 // -36
    "Configuration error",                       // -37
    "Memory storage failure",                    // -38
    "Programming failed",                        // -39
    "Wrong program version",                     // -40
    "Wrong program container version",           // -41
    "Malformed program container",               // -42
    "Buffer too small",                          // -43
    "Wrong pin type",                            // -44
    "Pin configuration not confirmed",           // -45
    "Pin configuration changed",                 // -46
    "Pin operation pending",                     // -47
    "No valid pin configuration",                // -48
    "Reserved error",                            // -49
};

}  // namespace

// The returned view refers to a string literal, so it stays valid for the life of the program and
// the caller has nothing to free. For example, -10 reads texts[10], "Handle is invalid", and 0
// gives "No error".
std::string_view driver_error_text(std::int32_t status) {
    // The lower bound has to match the last table entry, so a text added for -50 also needs this
    // limit moved. Testing before negating keeps the index within 0 to 49 and avoids overflow for
    // the smallest int32_t, which has no positive counterpart. Both 1 and -50 give the fallback.
    if (status > 0 || status < -49) return "Unknown error";
    return texts[-status];
}

}  // namespace ostbus_sim
