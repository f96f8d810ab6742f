/*
 * Maps the machine's uids and gids to SIDs and back, and rwx bits to access masks and back. Both
 * directions treat the system uid and the administrators gid from machine() as special and carry
 * every other id as the second sub-authority under authority 22. Neither round trip is exact:
 * Administrators as an owner comes back as SYSTEM, and a mask turned into bits and back can gain
 * rights.
 */
#include "platform/posix/security/identities.h"

#include "platform/posix/machine.h"

namespace quorvane::layer {

namespace {

constexpr std::uint64_t kUnixAuthority = 22;
constexpr DWORD kUnixUsers = 1;
constexpr DWORD kUnixGroups = 2;

// Checks that there are exactly two sub-authorities before reading them, and leaves `id` untouched
// when the SID has another shape or kind.
bool unixIdOf(const SidBytes& sid, DWORD kind, DWORD& id) {
    const std::vector<DWORD> subs = subAuthorities(sid);
    if (authorityOf(sid) != kUnixAuthority || subs.size() != 2 || subs[0] != kind) {
        return false;
    }
    id = subs[1];
    return true;
}

constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;

}  // namespace

SidBytes sidOfUid(uid_t uid) {
    if (uid == machine().systemUid) {
        return kSystemSid;
    }
    return makeSid(kUnixAuthority, {kUnixUsers, static_cast<DWORD>(uid)});
}

SidBytes sidOfGid(gid_t gid) {
    if (gid == machine().administratorsGid) {
        return kAdministratorsSid;
    }
    return makeSid(kUnixAuthority, {kUnixGroups, static_cast<DWORD>(gid)});
}

bool uidOfSid(const SidBytes& sid, uid_t& uid) {
    DWORD id = 0;
    if (sid == kSystemSid || sid == kAdministratorsSid) {
        uid = machine().systemUid;
    } else if (unixIdOf(sid, kUnixUsers, id)) {
        uid = static_cast<uid_t>(id);
    } else {
        return false;
    }
    return true;
}

bool gidOfSid(const SidBytes& sid, gid_t& gid) {
    DWORD id = 0;
    if (sid == kAdministratorsSid || sid == kSystemSid) {
        gid = machine().administratorsGid;
    } else if (unixIdOf(sid, kUnixGroups, id)) {
        gid = static_cast<gid_t>(id);
    } else {
        return false;
    }
    return true;
}

ACCESS_MASK rightsOfBits(unsigned bits, bool directory) {
    if (bits == 0) {
        return 0;
    }
    // Any nonzero triple also brings these two rights, while a zero triple returned above without
    // them.
    ACCESS_MASK mask = READ_CONTROL | SYNCHRONIZE;
    if ((bits & 4) != 0) {
        mask |= kReadRights;
    }
    if ((bits & 2) != 0) {
        // Adding and removing entries is what w means on a directory.
        mask |= kWriteRights |
                (directory ? FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD : 0);
    }
    if ((bits & 1) != 0) {
        mask |= FILE_EXECUTE;
    }
    return mask;
}

// One matching right is enough to set a bit, so FILE_APPEND_DATA alone yields 2. READ_CONTROL and
// SYNCHRONIZE set none, and GENERIC_ALL gives 7.
unsigned bitsOfRights(ACCESS_MASK mask) {
    unsigned bits = 0;
    if ((mask & (GENERIC_ALL | GENERIC_READ | FILE_READ_DATA)) != 0) {
        bits |= 4;
    }
    if ((mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA |
                 FILE_DELETE_CHILD)) != 0) {
        bits |= 2;
    }
    if ((mask & (GENERIC_ALL | GENERIC_EXECUTE | FILE_EXECUTE)) != 0) {
        bits |= 1;
    }
    return bits;
}

}  // namespace quorvane::layer
