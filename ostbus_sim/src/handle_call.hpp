#pragma once
// The frame of every operation on an open handle: both locks, the handle resolved,
// injected statuses, the call log and the wake-up of waiters.

#include "simulator.hpp"

namespace ostbus_sim {

template <typename Body>
obStatus Simulator::on_handle(int op, obHandle handle, int item, std::initializer_list<std::int64_t> args,
                              Body&& body) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    obStatus status = obOK;
    int channel = -1;
    if (world_->config_status != obOK) {
        status = world_->config_status;
    } else if (!initialized_) {
        status = obERR_NOTINITIALIZED;
    } else {
        Resolved r = resolve(handle);
        channel = r.channel;
        if (r.slot == nullptr) {
            status = obERR_INVHANDLE;
        } else if (!take_injection(op, channel, item, status)) {
            status = body(access, r);
        }
    }
    if (access.named) {
        const bool quiet_read = (op == OBSIM_READ || op == OBSIM_READ_WAIT) && status == obERR_NOMSG;
        if (!quiet_read) log_call(op, handle, channel, args, status);
    }
    if (notify_pending_) {
        notify_pending_ = false;
        changed_.notify_all();
    }
    release(access);
    return status;
}

}  // namespace ostbus_sim
