// Security attributes for what the program keeps to itself: an explicit access list that
// grants the current user alone full access and inherits nothing from the parent folder, so a
// file is private even in a folder that other accounts may read.
#pragma once

#include <windows.h>

#include <vector>

namespace vornet::win {

class OwnerOnlySecurity {
public:
    // Built from the process token's user; ready() tells whether that worked.
    OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    bool ready() const { return ready_; }
    // For CreateFileW and CreateDirectoryW; null when not ready (the caller must then refuse to
    // create rather than fall back to the inherited access list).
    SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> sid_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

}  // namespace vornet::win
