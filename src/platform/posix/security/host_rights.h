#pragma once

// What a Windows DACL becomes on the host: permission bits for the owner, the group and the
// others, and no POSIX ACLs beside them.

#include <sys/types.h>

#include <string>

#include "platform/posix/security/security_descriptor.h"

namespace quorvane::layer {

// The mode bits that the DACL of `parts` grants an object of owner `uid` and group `gid`,
// evaluated in order as Windows does (an earlier deny wins over a later allow). Everyone counts
// for all three classes. Entries for other trustees have no place in the mode and grant nothing.
mode_t modeOfDacl(const DescriptorParts& parts, uid_t uid, gid_t gid);

// Removes the access and default ACLs of the object that the host path `self` names (for
// example a /proc/self/fd name), so that only the mode's rights remain. False with errno set
// when one cannot be removed.
bool dropHostAcls(const std::string& self);

}  // namespace quorvane::layer
