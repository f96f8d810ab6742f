// Owner and DACL of a file or directory, from the host's view of it: the owner's uid, the mode
// bits of owner, group and others, and the named entries of a POSIX access ACL.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/host_paths.h"
#include "platform/posix/identities.h"
#include "platform/posix/last_error.h"
#include "platform/posix/security_descriptor.h"

namespace quorvane::layer {

namespace {

// The kernel's binary form of system.posix_acl_access: a version word, then entries of
// {tag u16, perm u16, id u32}, all little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

std::vector<AclEntry> readAccessAcl(const std::string& hostPath) {
    std::vector<AclEntry> entries;
    char buffer[4096];
    const ssize_t length =
        ::getxattr(hostPath.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
    if (length < 4) {
        return entries;
    }
    std::uint32_t version = 0;
    std::memcpy(&version, buffer, 4);
    if (version != kAclVersion) {
        return entries;
    }
    for (ssize_t at = 4; at + 8 <= length; at += 8) {
        AclEntry entry{};
        std::memcpy(&entry.tag, buffer + at, 2);
        std::memcpy(&entry.perm, buffer + at + 2, 2);
        std::memcpy(&entry.id, buffer + at + 4, 4);
        entries.push_back(entry);
    }
    return entries;
}

void addAllow(std::vector<AceEntry>& dacl, SidBytes sid, ACCESS_MASK mask) {
    if (mask != 0) {
        dacl.push_back(AceEntry{ACCESS_ALLOWED_ACE_TYPE, 0, mask, std::move(sid)});
    }
}

std::vector<AceEntry> daclOf(const struct stat& info, const std::vector<AclEntry>& acl) {
    const bool directory = S_ISDIR(info.st_mode);
    const auto rights = [directory](unsigned bits) { return rightsOfBits(bits & 7, directory); };
    // With an ACL the group bits of the mode are its mask, which limits every entry but the
    // owner's and the others'.
    unsigned mask = 7;
    unsigned groupBits = (info.st_mode >> 3) & 7;
    for (const AclEntry& entry : acl) {
        if (entry.tag == kAclMask) {
            mask = entry.perm & 7;
        } else if (entry.tag == kAclGroupObj) {
            groupBits = entry.perm & 7;
        }
    }
    std::vector<AceEntry> dacl;
    const unsigned ownerBits = (info.st_mode >> 6) & 7;
    addAllow(dacl, sidOfUid(info.st_uid),
             ownerBits == 0 ? 0 : rights(ownerBits) | WRITE_DAC | WRITE_OWNER);
    for (const AclEntry& entry : acl) {
        if (entry.tag == kAclUser) {
            addAllow(dacl, sidOfUid(entry.id), rights(entry.perm & mask));
        }
    }
    addAllow(dacl, sidOfGid(info.st_gid), rights(groupBits & mask));
    for (const AclEntry& entry : acl) {
        if (entry.tag == kAclGroup) {
            addAllow(dacl, sidOfGid(entry.id), rights(entry.perm & mask));
        }
    }
    addAllow(dacl, kEveryoneSid, rights(info.st_mode & 7));
    return dacl;
}

}  // namespace

}  // namespace quorvane::layer

// Windows opens the object itself, following links on the way and at the end; so does stat.
// The system never reaches a link here: it refuses reparse points before it asks.
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group, PACL* dacl,
                            PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
    using namespace quorvane::layer;
    if (objectName == nullptr || objectType != SE_FILE_OBJECT || securityDescriptor == nullptr ||
        (securityInfo & SACL_SECURITY_INFORMATION) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string hostPath;
    if (!toHostPath(objectName, hostPath)) {
        return ::GetLastError();
    }
    struct stat info {};
    if (::stat(hostPath.c_str(), &info) != 0) {
        return win32ErrorFromErrno(errno, hostPath);
    }
    DescriptorParts parts;
    if ((securityInfo & OWNER_SECURITY_INFORMATION) != 0) {
        parts.owner = sidOfUid(info.st_uid);
    }
    if ((securityInfo & GROUP_SECURITY_INFORMATION) != 0) {
        parts.group = sidOfGid(info.st_gid);
    }
    if ((securityInfo & DACL_SECURITY_INFORMATION) != 0) {
        parts.daclPresent = true;
        parts.dacl = daclOf(info, readAccessAcl(hostPath));
    }
    PSECURITY_DESCRIPTOR descriptor = buildDescriptor(parts);
    if (descriptor == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (owner != nullptr) {
        *owner = descriptorOwner(descriptor);
    }
    if (group != nullptr) {
        *group = descriptorGroup(descriptor);
    }
    if (dacl != nullptr) {
        *dacl = descriptorDacl(descriptor);
    }
    if (sacl != nullptr) {
        *sacl = nullptr;
    }
    *securityDescriptor = descriptor;
    return ERROR_SUCCESS;
}
