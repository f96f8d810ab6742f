// Owner and DACL of a file or directory, from the host's view of it: the owner's uid, the mode
// bits of owner, group and others, the named entries of a POSIX access ACL, and the entries of a
// default ACL, which are the inheritable entries of the Windows form.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/base/last_error.h"
#include "platform/posix/files/file_objects.h"
#include "platform/posix/files/host_paths.h"
#include "platform/posix/security/host_rights.h"
#include "platform/posix/security/identities.h"
#include "platform/posix/security/security_descriptor.h"

namespace quorvane::layer {

namespace {

// The kernel's binary form of system.posix_acl_access and system.posix_acl_default: a version
// word, then entries of {tag u16, perm u16, id u32}, all little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// What a default ACL hands to new objects, as Windows marks inheritable entries that do not
// apply to the directory itself.
constexpr BYTE kInheritOnly = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;

struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};

// The entries of one ACL of the object at `hostPath`, none when the host keeps none. An ACL that
// cannot be read is an error, never an empty list: a grant left out would make the directory
// look safe.
DWORD readAcl(const std::string& hostPath, const char* name, std::vector<AclEntry>& entries) {
    std::vector<char> buffer;
    ssize_t length = 0;
    do {
        length = ::getxattr(hostPath.c_str(), name, nullptr, 0);
        if (length < 0) {
            return errno == ENODATA || errno == ENOTSUP ? ERROR_SUCCESS
                                                        : win32ErrorFromErrno(errno, hostPath);
        }
        buffer.resize(static_cast<std::size_t>(length));
        length = ::getxattr(hostPath.c_str(), name, buffer.data(), buffer.size());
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

void addAllow(std::vector<AceEntry>& dacl, SidBytes sid, ACCESS_MASK mask, BYTE flags = 0) {
    if (mask != 0) {
        dacl.push_back(AceEntry{ACCESS_ALLOWED_ACE_TYPE, flags, mask, std::move(sid)});
    }
}

// The entries that apply to the object itself: its owner's, the named users', its group's, the
// named groups' and Everyone's, in the order the host checks them.
void addAccessEntries(std::vector<AceEntry>& dacl, const struct stat& info,
                      const std::vector<AclEntry>& acl) {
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
}

// The inheritable entries, from a directory's default ACL. A new object's owner and group are
// whoever creates it, as CREATOR OWNER and CREATOR GROUP stand for on Windows; the default ACL's
// own mask limits what it hands down.
void addInheritableEntries(std::vector<AceEntry>& dacl, const std::vector<AclEntry>& defaultAcl,
                           bool directory) {
    const auto rights = [directory](unsigned bits) { return rightsOfBits(bits & 7, directory); };
    unsigned defaultMask = 7;
    for (const AclEntry& entry : defaultAcl) {
        if (entry.tag == kAclMask) {
            defaultMask = entry.perm & 7;
        }
    }
    for (const AclEntry& entry : defaultAcl) {
        switch (entry.tag) {
            case kAclUserObj:
                addAllow(dacl, kCreatorOwnerSid, rights(entry.perm), kInheritOnly);
                break;
            case kAclUser:
                addAllow(dacl, sidOfUid(entry.id), rights(entry.perm & defaultMask), kInheritOnly);
                break;
            case kAclGroupObj:
                addAllow(dacl, kCreatorGroupSid, rights(entry.perm & defaultMask), kInheritOnly);
                break;
            case kAclGroup:
                addAllow(dacl, sidOfGid(entry.id), rights(entry.perm & defaultMask), kInheritOnly);
                break;
            case kAclOther:
                addAllow(dacl, kEveryoneSid, rights(entry.perm), kInheritOnly);
                break;
            default:
                break;
        }
    }
}

std::vector<AceEntry> daclOf(const struct stat& info, const std::vector<AclEntry>& acl,
                             const std::vector<AclEntry>& defaultAcl) {
    std::vector<AceEntry> dacl;
    addAccessEntries(dacl, info, acl);
    addInheritableEntries(dacl, defaultAcl, S_ISDIR(info.st_mode));
    return dacl;
}

// The descriptor of the object that `info` describes. `aclPath` reaches the same object for its
// ACLs; empty for a link, which carries none on the host.
DWORD describe(const struct stat& info, const std::string& aclPath,
               SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
               PSECURITY_DESCRIPTOR* securityDescriptor) {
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
        std::vector<AclEntry> defaultAcl;
        if (!aclPath.empty()) {
            if (const DWORD error = readAcl(aclPath, kAccessAcl, acl); error != ERROR_SUCCESS) {
                return error;
            }
            if (S_ISDIR(info.st_mode)) {
                if (const DWORD error = readAcl(aclPath, kDefaultAcl, defaultAcl);
                    error != ERROR_SUCCESS) {
                    return error;
                }
            }
        }
        parts.dacl = daclOf(info, acl, defaultAcl);
    }
    // A host ACL too long for a Windows one is refused rather than cut short.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (const DWORD error = buildDescriptor(parts, descriptor); error != ERROR_SUCCESS) {
        return error;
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
    if (securityDescriptor != nullptr) {
        *securityDescriptor = descriptor;
    } else {
        // Windows hands out the pieces without the descriptor that holds them, which the caller
        // then cannot free; they stay valid for the life of the process here too.
        static std::mutex unowned;
        static std::vector<std::unique_ptr<void, decltype(&std::free)>> kept;
        const std::lock_guard lock(unowned);
        kept.emplace_back(descriptor, &std::free);
    }
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

// Windows opens the object itself, following links on the way and at the end; so does stat.
// A check that must judge one object asks GetSecurityInfo on the handle it judged instead.
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group, PACL* dacl,
                            PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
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
    return describe(info, hostPath, securityInfo, owner, group, dacl, sacl, securityDescriptor);
}

// The object the handle holds, whatever its name leads to by now. A descriptor opened for
// attributes only (O_PATH) takes no xattr calls; its /proc name reaches the same object.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                      PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                      PSECURITY_DESCRIPTOR* securityDescriptor) {
    const bool nothingAskedFor = owner == nullptr && group == nullptr && dacl == nullptr &&
                                 sacl == nullptr && securityDescriptor == nullptr;
    if (objectType != SE_FILE_OBJECT || nothingAskedFor ||
        (securityInfo & SACL_SECURITY_INFORMATION) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    HostFile file;
    if (!hostFileOf(handle, file)) {
        return ERROR_INVALID_HANDLE;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        return win32ErrorFromErrno(errno, std::string());
    }
    const std::string aclPath =
        file.link ? std::string() : "/proc/self/fd/" + std::to_string(file.fd);
    return describe(info, aclPath, securityInfo, owner, group, dacl, sacl, securityDescriptor);
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                      PSID, PSID, PACL dacl, PACL) {
    if (objectType != SE_FILE_OBJECT) {
        return ERROR_INVALID_PARAMETER;
    }
    if (securityInfo != (DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION)) {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    HostFile file;
    if (!hostFileOf(handle, file)) {
        return ERROR_INVALID_HANDLE;
    }
    // A host link carries no rights of its own.
    if (!file.writeDac || file.link) {
        return ERROR_ACCESS_DENIED;
    }
    DescriptorParts parts;
    parts.daclPresent = true;
    parts.daclNull = dacl == nullptr;
    if (dacl != nullptr && !readAces(dacl, parts.dacl)) {
        return ERROR_INVALID_ACL;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        return win32ErrorFromErrno(errno, std::string());
    }
    // The ACLs go first and the new mode after: a mode set beside an ACL would widen its mask, and
    // with it every named entry, until the ACL went. fchmod and fremovexattr refuse an O_PATH
    // descriptor; its /proc name reaches the same object.
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    if (!dropHostAcls(self) ||
        ::chmod(self.c_str(), modeOfDacl(parts, info.st_uid, info.st_gid)) != 0) {
        return win32ErrorFromErrno(errno, std::string());
    }
    return ERROR_SUCCESS;
}
