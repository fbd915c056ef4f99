// The exported test-control functions of the simulation.

#include <new>

#include "ostbus32/obsim.h"
#include "export_guard.hpp"

using ostbus_sim::guarded;
using ostbus_sim::sim;

extern "C" {

// The lambda captures by reference because guarded() runs it before the export returns. An
// exception from reset() comes back as obERR_NOMEM for std::bad_alloc and as obERR_INTERNAL for
// anything else, and the other controls behave the same way.
OB_EXPORT int32_t obsim_reset(const char* json) {
    return guarded([&] { return sim()->reset(json); });
}

OB_EXPORT int32_t obsim_add_interface(const char* json) {
    return guarded([&] { return sim()->add_interface(json); });
}

OB_EXPORT int32_t obsim_remove_interface(int32_t index) {
    return guarded([&] { return sim()->remove_interface(index); });
}

OB_EXPORT int32_t obsim_inject(int32_t op, int32_t channel, int32_t item, int32_t status, int32_t count) {
    return guarded([&] { return sim()->inject(op, channel, item, status, count); });
}

OB_EXPORT int32_t obsim_clear_injections(void) {
    return guarded([&] { return sim()->clear_injections(); });
}

OB_EXPORT int32_t obsim_force_bus_off(int32_t channel) {
    return guarded([&] { return sim()->force_bus_off(channel); });
}

OB_EXPORT int32_t obsim_set_clock_offset(int64_t offset_us) {
    return guarded([&] { return sim()->set_clock_offset(offset_us); });
}

OB_EXPORT int32_t obsim_call_log(obsim_call* out, int32_t max) {
    return guarded([&] { return sim()->call_log(out, max); });
}

OB_EXPORT int32_t obsim_clear_call_log(void) {
    return guarded([&] { return sim()->clear_call_log(); });
}

// The count and a failure share one return value: if the call throws, obERR_NOMEM or
// obERR_INTERNAL arrives in place of a number, so a test has to rule those out before using the
// result as a count.
OB_EXPORT int32_t obsim_open_handle_count(void) {
    return guarded([&] { return sim()->open_handle_count(); });
}

}  // extern "C"
