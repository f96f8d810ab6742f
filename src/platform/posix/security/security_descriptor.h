#pragma once

// Self-relative security descriptors, built from parts and read back, in the Windows layout.

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "platform/posix/security/sids.h"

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

// An ACL's size is a WORD, its header and entries included.
inline constexpr std::size_t kLongestAcl = std::numeric_limits<WORD>::max();

// The bytes that one entry takes in an ACL, and that an ACL of `aces` takes.
std::size_t aceLength(const AceEntry& ace);
std::size_t aclLength(const std::vector<AceEntry>& aces);

// Builds a malloc'ed self-relative descriptor (so LocalFree frees it) into `descriptor`, and
// its length in bytes into `size` when given. Fails, leaving the thread's last error alone and
// `descriptor` untouched, with ERROR_INVALID_ACL when the DACL is longer than kLongestAcl (its
// size would wrap and its entries lie beyond it), or with ERROR_NOT_ENOUGH_MEMORY.
DWORD buildDescriptor(const DescriptorParts& parts, PSECURITY_DESCRIPTOR& descriptor,
                      ULONG* size = nullptr);

// The parts of a self-relative descriptor of this layer; false (with ERROR_INVALID_SECURITY_DESCR
// set) when it is not one or its parts do not lie inside it.
bool readDescriptor(PSECURITY_DESCRIPTOR descriptor, DescriptorParts& parts);

// The entries of `acl` (which must not be null); false (with ERROR_INVALID_SECURITY_DESCR set)
// when one does not lie inside its entry.
bool readAces(PACL acl, std::vector<AceEntry>& entries);

// Pointers into a self-relative descriptor; null for an absent part.
PSID descriptorOwner(PSECURITY_DESCRIPTOR descriptor);
PSID descriptorGroup(PSECURITY_DESCRIPTOR descriptor);
PACL descriptorDacl(PSECURITY_DESCRIPTOR descriptor);

}  // namespace quorvane::layer
