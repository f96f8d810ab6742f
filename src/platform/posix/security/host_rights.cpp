/*
 * Reduces a Windows DACL to a nine-bit POSIX mode and strips the host ACL attributes that could
 * grant rights beside that mode.
 */
#include "platform/posix/security/host_rights.h"

#include <sys/xattr.h>

#include <cerrno>

#include "platform/posix/security/identities.h"

namespace quorvane::layer {

mode_t modeOfDacl(const DescriptorParts& parts, uid_t uid, gid_t gid) {
    if (parts.daclNull) {
        // A null DACL grants everything, whereas an empty one skips the loop and yields mode 0.
        return 0777;
    }
    const SidBytes ownerSid = sidOfUid(uid);
    const SidBytes groupSid = sidOfGid(gid);
    unsigned allowed[3] = {0, 0, 0};
    unsigned denied[3] = {0, 0, 0};
    for (const AceEntry& ace : parts.dacl) {
        if ((ace.flags & INHERIT_ONLY_ACE) != 0 ||
            (ace.type != ACCESS_ALLOWED_ACE_TYPE && ace.type != ACCESS_DENIED_ACE_TYPE)) {
            continue;
        }
        const bool everyone = ace.sid == kEveryoneSid;
        const bool applies[3] = {everyone || ace.sid == ownerSid, everyone || ace.sid == groupSid,
                                 everyone};
        const unsigned bits = bitsOfRights(ace.mask);
        for (int c = 0; c < 3; ++c) {
            if (!applies[c]) {
                continue;
            }
            if (ace.type == ACCESS_DENIED_ACE_TYPE) {
                // The first entry to name a bit settles it for that class: after a deny of 2, an
                // allow of 6 adds only 4.
                denied[c] |= bits & ~allowed[c];
            } else {
                allowed[c] |= bits & ~denied[c];
            }
        }
    }
    return static_cast<mode_t>((allowed[0] << 6) | (allowed[1] << 3) | allowed[2]);
}

bool dropHostAcls(const std::string& self) {
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
        // ENODATA and ENOTSUP mean there is no such ACL to remove, so they count as success.
        if (::removexattr(self.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvane::layer
