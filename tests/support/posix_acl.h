#pragma once

#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorvane::test {

// Entries of a POSIX ACL in the kernel's xattr form, for tests that give a host directory an
// ACL of their own.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                        kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// Gives `hostPath` the ACL `name` (kAccessAcl or kDefaultAcl); false (errno set) when the host
// file system takes none.
inline bool setPosixAcl(const std::string& hostPath, const char* name,
                        const std::vector<AclEntry>& entries) {
    std::vector<char> value(4 + 8 * entries.size());
    const std::uint32_t version = 2;
    std::memcpy(value.data(), &version, 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::memcpy(value.data() + 4 + 8 * i, &entries[i].tag, 2);
        std::memcpy(value.data() + 6 + 8 * i, &entries[i].perm, 2);
        std::memcpy(value.data() + 8 + 8 * i, &entries[i].id, 4);
    }
    return ::setxattr(hostPath.c_str(), name, value.data(), value.size(), 0) == 0;
}

}  // namespace quorvane::test
