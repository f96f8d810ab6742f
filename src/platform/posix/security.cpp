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

// The entries of the access ACL, none when the host keeps none. An ACL that cannot be read is
// an error, never an empty list: a grant left out would make the directory look safe.
DWORD readAccessAcl(const std::string& hostPath, std::vector<AclEntry>& entries) {
    constexpr const char* kName = "system.posix_acl_access";
    std::vector<char> buffer;
    ssize_t length = 0;
    do {
        length = ::getxattr(hostPath.c_str(), kName, nullptr, 0);
        if (length < 0) {
            return errno == ENODATA || errno == ENOTSUP ? ERROR_SUCCESS
                                                        : win32ErrorFromErrno(errno, hostPath);
        }
        buffer.resize(static_cast<std::size_t>(length));
        length = ::getxattr(hostPath.c_str(), kName, buffer.data(), buffer.size());
    } while (length < 0 && errno == ERANGE);  // it grew between the two calls
    if (length < 0) {
        return errno == ENODATA ? ERROR_SUCCESS : win32ErrorFromErrno(errno, hostPath);
    }
    if (length < 4 || (length - 4) % 8 != 0) {
        return ERROR_INVALID_ACL;
    }
    std::uint32_t version = 0;
    std::memcpy(&version, buffer.data(), 4);
    if (version != kAclVersion) {
        return ERROR_INVALID_ACL;
    }
    for (ssize_t at = 4; at + 8 <= length; at += 8) {
        AclEntry entry{};
        std::memcpy(&entry.tag, buffer.data() + at, 2);
        std::memcpy(&entry.perm, buffer.data() + at + 2, 2);
        std::memcpy(&entry.id, buffer.data() + at + 4, 4);
        entries.push_back(entry);
    }
    return ERROR_SUCCESS;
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
        std::vector<AclEntry> acl;
        if (const DWORD error = readAccessAcl(hostPath, acl); error != ERROR_SUCCESS) {
            return error;
        }
        parts.dacl = daclOf(info, acl);
        // An ACL's size is a WORD; one that would not fit is refused rather than cut short.
        std::size_t aclSize = sizeof(ACL);
        for (const AceEntry& ace : parts.dacl) {
            aclSize += sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + ace.sid.size();
        }
        if (aclSize > 0xFFFF) {
            return ERROR_INVALID_ACL;
        }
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
