#pragma once
// Holds the calling thread to files' and folders' permission bits, also where its user may
// pass them (root), so that tests of what a refused write does run under every user.

namespace ost_test {

class HeldToPermissionBits {
public:
    // Lowers the thread's rights to read, write and search past permission bits; where they
    // cannot be lowered the thread keeps them, and a test's own probe then tells.
    HeldToPermissionBits();
    // Gives back what was lowered.
    ~HeldToPermissionBits();
    HeldToPermissionBits(const HeldToPermissionBits&) = delete;
    HeldToPermissionBits& operator=(const HeldToPermissionBits&) = delete;

private:
    unsigned effective_[2] = {};
    bool lowered_ = false;
};

}  // namespace ost_test
