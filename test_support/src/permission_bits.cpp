/*
 * On Linux, makes the calling thread obey file permission bits even when it runs as root, by
 * lowering two capabilities for the lifetime of the object. The object must be destroyed on the
 * thread that created it, because the saved set belongs to that thread.
 */
#include "test_support/permission_bits.hpp"

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ost_test {

#ifdef __linux__
namespace {

// The capabilities of the calling thread (a thread's effective set is its own).
bool get_capabilities(__user_cap_data_struct (&data)[2]) {
    // Pid 0 selects the calling thread; version 3 of the interface spreads 64 capability bits over
    // two 32-bit elements, hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_capabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

HeldToPermissionBits::HeldToPermissionBits() {
    __user_cap_data_struct data[2] = {};
    if (!get_capabilities(data)) return;
    effective_[0] = data[0].effective;
    effective_[1] = data[1].effective;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Only the effective bit is cleared. The permitted set keeps it, which is what lets the
        // destructor raise it again.
        data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    }
    lowered_ = set_capabilities(data);
}

HeldToPermissionBits::~HeldToPermissionBits() {
    if (!lowered_) return;
    __user_cap_data_struct data[2] = {};
    if (!get_capabilities(data)) return;
    data[0].effective = effective_[0];
    data[1].effective = effective_[1];
    set_capabilities(data);
}
#else
// Elsewhere no user passes permission bits as root does here.
HeldToPermissionBits::HeldToPermissionBits() = default;
HeldToPermissionBits::~HeldToPermissionBits() = default;
#endif

}  // namespace ost_test
