#pragma once

// Self-relative security descriptors, built from parts and read back, in the Windows layout.

#include <optional>
#include <vector>

#include "platform/posix/sids.h"

namespace quorvane::layer {

struct AceEntry {
    BYTE type = ACCESS_ALLOWED_ACE_TYPE;
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    SidBytes sid;
};

struct DescriptorParts {
    SECURITY_DESCRIPTOR_CONTROL control = 0;  // beyond SE_SELF_RELATIVE and SE_DACL_PRESENT
    std::optional<SidBytes> owner;
    std::optional<SidBytes> group;
    bool daclPresent = false;
    bool daclNull = false;  // present, but without an access list: everyone may do anything
    std::vector<AceEntry> dacl;
};

// A malloc'ed self-relative descriptor (so LocalFree frees it), or null when out of memory.
// `size`, when given, receives its length in bytes.
PSECURITY_DESCRIPTOR buildDescriptor(const DescriptorParts& parts, ULONG* size = nullptr);

// The parts of a self-relative descriptor of this layer; false (with ERROR_INVALID_SECURITY_DESCR
// set) when it is not one or its parts do not lie inside it.
bool readDescriptor(PSECURITY_DESCRIPTOR descriptor, DescriptorParts& parts);

// Pointers into a self-relative descriptor; null for an absent part.
PSID descriptorOwner(PSECURITY_DESCRIPTOR descriptor);
PSID descriptorGroup(PSECURITY_DESCRIPTOR descriptor);
PACL descriptorDacl(PSECURITY_DESCRIPTOR descriptor);

}  // namespace quorvane::layer
