#pragma once

// The machine's identities (machine.h) as SIDs, and POSIX permission bits as Windows rights.

#include <sys/types.h>

#include "platform/posix/security/sids.h"

namespace quorvane::layer {

// SYSTEM for the machine's system uid, else S-1-22-1-<uid>.
SidBytes sidOfUid(uid_t uid);

// Administrators for the machine's administrators gid, else S-1-22-2-<gid>.
SidBytes sidOfGid(gid_t gid);

// The uid that an owner SID stands for: SYSTEM and Administrators both map to the system uid,
// S-1-22-1-<uid> to that uid. False for any other SID.
bool uidOfSid(const SidBytes& sid, uid_t& uid);

// The gid that a group SID stands for: Administrators (and SYSTEM) map to the administrators
// gid, S-1-22-2-<gid> to that gid. False for any other SID.
bool gidOfSid(const SidBytes& sid, gid_t& gid);

// The rights that a triple of rwx bits (0-7) grants on a file or directory.
ACCESS_MASK rightsOfBits(unsigned bits, bool directory);

// The rwx bits (0-7) that hold the rights of `mask`; generic rights count as what they map to.
unsigned bitsOfRights(ACCESS_MASK mask);

}  // namespace quorvane::layer
