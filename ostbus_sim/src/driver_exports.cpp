// The exported driver operations: each one forwards to this process's Simulator.
// Nothing is thrown across the library boundary.

#include <new>
#include <optional>

#include "ostbus32/ostbus32.h"
#include "export_guard.hpp"

using ostbus_sim::guarded;
using ostbus_sim::sim;

extern "C" {

// The signature has no way to report failure, so the status from guarded() is dropped, and the
// lambda returns obOK only because guarded() needs a status. If initialisation fails, the caller
// first learns of it from the status of a later call.
OB_EXPORT void OB_API obInitializeLibrary(void) {
    guarded([] {
        sim()->initialize();
        return obOK;
    });
}

// This goes to the static unload_library() and not through sim(), because unloading has to detach
// the current Simulator from the process and not merely call a method on it.
OB_EXPORT obStatus OB_API obUnloadLibrary(void) {
    return guarded([] { return ostbus_sim::Simulator::unload_library(); });
}

OB_EXPORT obStatus OB_API obGetNumberOfChannels(int32_t* count) {
    return guarded([&] { return sim()->number_of_channels(count); });
}

OB_EXPORT obStatus OB_API obEnumHardwareEx(int32_t* count) {
    return guarded([&] { return sim()->enum_hardware(count); });
}

OB_EXPORT obStatus OB_API obGetChannelData(int32_t channel, int32_t item, void* buffer, uint32_t size) {
    return guarded([&] { return sim()->channel_data(channel, item, buffer, size); });
}

// The handle travels in the same integer as a status, so an exception in open() reaches the caller
// as obERR_NOMEM or obERR_INTERNAL where a handle would otherwise be.
OB_EXPORT obHandle OB_API obOpenChannel(int32_t channel, int32_t flags) {
    return guarded([&] { return sim()->open(channel, flags); });
}

OB_EXPORT obStatus OB_API obClose(obHandle handle) {
    return guarded([&] { return sim()->close(handle); });
}

OB_EXPORT obStatus OB_API obSetBusParams(obHandle handle, int32_t bit_rate, uint32_t tseg1, uint32_t tseg2,
                                         uint32_t sjw, uint32_t samples, uint32_t sync_mode) {
    return guarded([&] { return sim()->set_bus_params(handle, bit_rate, tseg1, tseg2, sjw, samples, sync_mode); });
}

// The null data pointer tells set_bus_params_tq() to set the nominal phase alone, and it also
// decides which operation code is logged and matched against injections.
OB_EXPORT obStatus OB_API obSetBusParamsTq(obHandle handle, obBusParamsTq nominal) {
    return guarded([&] { return sim()->set_bus_params_tq(handle, nominal, nullptr); });
}

// Taking the address of the by-value parameter works because the operation finishes within this
// call; the pointer must not be kept any longer.
OB_EXPORT obStatus OB_API obSetBusParamsFdTq(obHandle handle, obBusParamsTq nominal, obBusParamsTq data) {
    return guarded([&] { return sim()->set_bus_params_tq(handle, nominal, &data); });
}

OB_EXPORT obStatus OB_API obGetBusParams(obHandle handle, int32_t* bit_rate, uint32_t* tseg1, uint32_t* tseg2,
                                         uint32_t* sjw, uint32_t* samples, uint32_t* sync_mode) {
    return guarded([&] { return sim()->get_bus_params(handle, false, bit_rate, tseg1, tseg2, sjw, samples, sync_mode); });
}

// The true selects the data-phase fields. This call has no outputs for samples and sync mode, so
// it passes null for them, and the data-phase branch does not touch either.
OB_EXPORT obStatus OB_API obGetBusParamsFd(obHandle handle, int32_t* bit_rate, uint32_t* tseg1, uint32_t* tseg2,
                                           uint32_t* sjw) {
    return guarded([&] { return sim()->get_bus_params(handle, true, bit_rate, tseg1, tseg2, sjw, nullptr, nullptr); });
}

OB_EXPORT obStatus OB_API obSetBusOutputControl(obHandle handle, uint32_t driver_type) {
    return guarded([&] { return sim()->output_control(handle, driver_type); });
}

OB_EXPORT obStatus OB_API obIoCtl(obHandle handle, uint32_t function, void* buffer, uint32_t size) {
    return guarded([&] { return sim()->io_ctl(handle, function, buffer, size); });
}

OB_EXPORT obStatus OB_API obBusOn(obHandle handle) {
    return guarded([&] { return sim()->bus_on_off(handle, true); });
}

OB_EXPORT obStatus OB_API obBusOff(obHandle handle) {
    return guarded([&] { return sim()->bus_on_off(handle, false); });
}

// A timeout of 0 still counts as a waiting read: the optional is set, so the call is handled as
// OBSIM_READ_WAIT, although it returns at once when nothing is queued. obRead passes std::nullopt
// and is handled as OBSIM_READ.
OB_EXPORT obStatus OB_API obReadWait(obHandle handle, uint32_t* id, void* data, uint32_t* dlc, uint32_t* flags,
                                     uint32_t* time, uint32_t timeout_ms) {
    return guarded([&] { return sim()->read(handle, id, data, dlc, flags, time, timeout_ms); });
}

OB_EXPORT obStatus OB_API obRead(obHandle handle, uint32_t* id, void* data, uint32_t* dlc, uint32_t* flags,
                                 uint32_t* time) {
    return guarded([&] { return sim()->read(handle, id, data, dlc, flags, time, std::nullopt); });
}

OB_EXPORT obStatus OB_API obWrite(obHandle handle, uint32_t id, const void* data, uint32_t dlc, uint32_t flags) {
    return guarded([&] { return sim()->write(handle, id, data, dlc, flags); });
}

OB_EXPORT obStatus OB_API obWriteSync(obHandle handle, uint32_t timeout_ms) {
    return guarded([&] { return sim()->write_sync(handle, timeout_ms); });
}

OB_EXPORT obStatus OB_API obReadStatus(obHandle handle, uint32_t* flags) {
    return guarded([&] { return sim()->read_status(handle, flags); });
}

OB_EXPORT obStatus OB_API obGetHandleData(obHandle handle, int32_t item, void* buffer, uint32_t size) {
    return guarded([&] { return sim()->handle_data(handle, item, buffer, size); });
}

OB_EXPORT obStatus OB_API obGetErrorText(obStatus status, char* buffer, uint32_t size) {
    return guarded([&] { return sim()->error_text(status, buffer, size); });
}

// The result is a version number and not a status, so guarded() does not fit: a negative error
// code converted to uint32_t would look like a huge version. A failure gives 0, the same value
// version() returns for an item it does not know.
OB_EXPORT uint32_t OB_API obGetVersionEx(uint32_t item) {
    try {
        return sim()->version(item);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
