// The driver operations of the library as a whole: initialising and unloading it,
// the channel list and its data, error texts and the version.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "buffer_io.hpp"
#include "error_texts.hpp"
#include "simulator.hpp"

namespace ostbus_sim {
namespace {

constexpr std::int32_t driver_version = 0x0502;

}  // namespace

// If access cannot be acquired, initialized_ stays as it was and nothing is logged. Calling this
// again while initialised simply refreshes the channel list once more.
void Simulator::initialize() {
    Access access = acquire();
    if (access.status != obOK) return;
    initialized_ = true;
    refresh_channel_list();
    log_call(OBSIM_INITIALIZE_LIBRARY, -1, -1, {}, obOK);
}

obStatus Simulator::unload_library() {
    // Calls from here on find a new simulator; this one goes with the last call still in
    // it (and, on Windows, with its pump, which may still be on its way out).
    std::shared_ptr<Simulator> unloading = take_current();
    // With no current simulator, a temporary one takes its place, so that unloading still follows
    // the normal path and yields a status.
    if (!unloading) unloading = std::make_shared<Simulator>();
    return unloading->unload();
}

// The inner scope ends the Access before leave_world() runs, which is why status is declared
// outside it. The log entry has to be written inside, while access is still held. leave_world() is
// called even when acquiring failed.
obStatus Simulator::unload() {
    obStatus status = obOK;
    {
        Access access = acquire();
        status = access.status;
        if (status == obOK) {
            close_local_handles();
            initialized_ = false;
            channels_.clear();
            log_call(OBSIM_UNLOAD_LIBRARY, -1, -1, {}, obOK);
        }
    }
    leave_world();
    return status;
}

// The checks run in a fixed order: configuration error, then missing initialisation, then an
// injected status, then the caller's pointer. An injected status therefore hides a null count and
// leaves *count unwritten.
obStatus Simulator::number_of_channels(std::int32_t* count) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    obStatus status = world_->config_status;
    if (status == obOK && !initialized_) status = obERR_NOTINITIALIZED;
    if (status == obOK && !take_injection(OBSIM_GET_NUMBER_OF_CHANNELS, -1, -1, status)) {
        if (count == nullptr) status = obERR_PARAM;
        else *count = static_cast<std::int32_t>(channels_.size());
    }
    log_call(OBSIM_GET_NUMBER_OF_CHANNELS, -1, -1, {}, status);
    return status;
}

obStatus Simulator::enum_hardware(std::int32_t* count) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    obStatus status = world_->config_status;
    if (status == obOK && !initialized_) status = obERR_NOTINITIALIZED;
    // An injected status skips the refresh as well as the output, so channels_ keeps its previous
    // contents. Unlike number_of_channels(), this accepts a null count and still refreshes the
    // list.
    if (status == obOK && !take_injection(OBSIM_ENUM_HARDWARE_EX, -1, -1, status)) {
        refresh_channel_list();
        if (count != nullptr) *count = static_cast<std::int32_t>(channels_.size());
    }
    log_call(OBSIM_ENUM_HARDWARE_EX, -1, -1, {}, status);
    return status;
}

// The channel number indexes channels_, the list as last refreshed, and not the interfaces as they
// are now. wc stays -1 until the entry is resolved, and that is what the log shows for a failed
// lookup.
obStatus Simulator::channel_data(std::int32_t channel, std::int32_t item, void* buffer, std::uint32_t size) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    obStatus status = world_->config_status;
    int wc = -1;
    const InterfaceSlot* iface = nullptr;
    int on_card = 0;
    if (status == obOK && !initialized_) status = obERR_NOTINITIALIZED;
    if (status == obOK) {
        if (channel < 0 || channel >= static_cast<std::int32_t>(channels_.size())) {
            status = obERR_NOTFOUND;
        } else {
            const ChannelRef& ref = channels_[channel];
            const InterfaceSlot& slot = world_->interfaces[ref.interface_index];
            // The generation tells whether the slot still holds the interface that was listed. If
            // the list recorded generation 3 and the slot is now at 4, the result is obERR_NOCARD
            // even though an interface is present.
            if (slot.present && slot.generation == ref.generation) {
                iface = &slot;
                on_card = ref.channel;
                wc = world_channel(ref.interface_index, ref.channel);
            } else {
                status = obERR_NOCARD;
            }
        }
    }
    if (status == obOK && !take_injection(OBSIM_GET_CHANNEL_DATA, wc, item, status)) {
        // A false ok means the buffer did not suit the item and becomes obERR_PARAM below. Cases
        // that choose their own status set ok to true so that it is not overwritten.
        bool ok = false;
        switch (item) {
            case obCHANNELDATA_CARD_NUMBER: ok = put(buffer, size, iface->card_number); break;
            case obCHANNELDATA_CHAN_NO_ON_CARD: ok = put(buffer, size, static_cast<std::uint32_t>(on_card)); break;
            case obCHANNELDATA_CARD_SERIAL_NO: ok = put(buffer, size, iface->serial); break;
            case obCHANNELDATA_CARD_UPC_NO: ok = put(buffer, size, iface->ean); break;
            case obCHANNELDATA_CLOCK_INFO: ok = put(buffer, size, iface->clock); break;
            case obCHANNELDATA_BUS_PARAM_LIMITS:
                if (!iface->limits_supported) {
                    status = obERR_NOT_SUPPORTED;
                    ok = true;
                } else {
                    ok = put(buffer, size, iface->limits);
                }
                break;
            case obCHANNELDATA_DEVDESCR_ASCII:
                if (buffer != nullptr && size > 0) {
                    // One byte is kept for the terminator: a 20-character description in an 8-byte
                    // buffer gives 7 characters and a NUL.
                    const std::size_t n = std::min<std::size_t>(std::strlen(iface->description), size - 1);
                    std::memcpy(buffer, iface->description, n);
                    static_cast<char*>(buffer)[n] = '\0';
                    ok = true;
                }
                break;
            default:
                status = obERR_NOT_IMPLEMENTED;
                ok = true;
        }
        if (!ok) status = obERR_PARAM;
    }
    log_call(OBSIM_GET_CHANNEL_DATA, -1, wc, {channel, item, size}, status);
    return status;
}

// The text is produced before access is acquired, and the result does not depend on it, so error
// texts are available before initialisation or when acquiring fails. Access is needed only for the
// log entry.
obStatus Simulator::error_text(obStatus status, char* buffer, std::uint32_t size) {
    obStatus result = obOK;
    if (buffer == nullptr || size == 0) {
        result = obERR_PARAM;
    } else {
        const std::string_view text = driver_error_text(status);
        // Long texts are cut to fit and not refused: status -3 has a 26-character text, and with a
        // size of 10 the caller gets "Specified" and a NUL.
        const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    Access access = acquire();
    if (access.status == obOK) log_call(OBSIM_GET_ERROR_TEXT, -1, -1, {status, size}, result);
    return result;
}

// As with error_text(), the answer is the same whether or not access is acquired. The log entry
// carries the version itself in the field that otherwise holds a status.
std::uint32_t Simulator::version(std::uint32_t item) {
    const std::uint32_t result = item == obVERSION_DRIVER ? driver_version : 0;
    Access access = acquire();
    if (access.status == obOK) log_call(OBSIM_GET_VERSION_EX, -1, -1, {item}, static_cast<obStatus>(result));
    return result;
}

}  // namespace ostbus_sim
