#pragma once

// Security identifiers as byte strings in the Windows binary layout, and their text forms.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/security/win32_security.h"

namespace quorvane::layer {

// One SID in its binary layout: revision, count, 6-byte big-endian authority, sub-authorities.
using SidBytes = std::vector<BYTE>;

SidBytes makeSid(std::uint64_t authority, const std::vector<DWORD>& subAuthorities);

inline const SidBytes kSystemSid = makeSid(5, {18});
inline const SidBytes kAdministratorsSid = makeSid(5, {32, 544});
inline const SidBytes kUsersSid = makeSid(5, {32, 545});
inline const SidBytes kEveryoneSid = makeSid(1, {0});
inline const SidBytes kAuthenticatedUsersSid = makeSid(5, {11});
inline const SidBytes kCreatorOwnerSid = makeSid(3, {0});
inline const SidBytes kCreatorGroupSid = makeSid(3, {1});

// The byte length of a SID whose header is readable, or 0 when it is not a valid SID.
std::size_t sidLength(const void* sid);

// The SID bytes at `sid` (which must be valid).
SidBytes copySid(const void* sid);

// The SID of an SDDL alias (SY, BA, BU, WD, AU, CO) or of an "S-1-..." string; false when the
// text is neither.
bool parseSid(std::wstring_view text, SidBytes& sid);

// "S-1-5-18" and the like.
std::wstring sidToString(const void* sid);

// The sub-authorities of a SID.
std::vector<DWORD> subAuthorities(const SidBytes& sid);
std::uint64_t authorityOf(const SidBytes& sid);

}  // namespace quorvane::layer
