/*
 * Declares the types, constants and functions with which Windows-style code reads and builds
 * security data on a POSIX host. A descriptor is a fixed header whose offsets lead to the owner,
 * the group and the access lists; a list is a header with its entries right behind it, and an
 * allow or deny entry ends in the SID it applies to. SIDs and entries vary in length, so code has
 * to go by their count and size fields, not by sizeof.
 */
#pragma once

// Security identifiers, access lists and security descriptors, with the Windows binary layouts.
// Only the tests call GetNamedSecurityInfoW; the program judges objects through open handles.

#include "platform/posix/files/win32_files.h"

using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};

struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    // Only the first of SubAuthorityCount elements is declared. The real length is 8 + 4 *
    // SubAuthorityCount bytes: S-1-5-32-544 has two and takes 16, while sizeof(SID) is 12.
    DWORD SubAuthority[1];
};

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    // Covers the whole entry, SID included, and so is the step from one entry to the next.
    WORD AceSize;
};

struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    // The first four bytes of the SID itself: its address is the PSID, its value means nothing
    // alone. An entry for S-1-5-18 (12 bytes) is thus 4 + 4 + 12 = 20 bytes long, not sizeof plus
    // 12.
    DWORD SidStart;
};

struct ACCESS_DENIED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};

// The self-relative form: offsets from the start of the descriptor, 0 for an absent part.
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    // Offset 0 has two meanings: with SE_DACL_PRESENT set in Control it is a null DACL, which lets
    // everyone in; without the bit there is no DACL. A list with no entries is neither, and grants
    // nothing.
    DWORD Dacl;
};

inline constexpr BYTE ACL_REVISION = 2;
inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
// The 8 fixed bytes and 15 sub-authorities of 4 bytes each: 8 + 60 = 68.
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;
inline constexpr DWORD SDDL_REVISION_1 = 1;

inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
inline constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 0x1;
inline constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 0x2;
// Object entries carry further fields between mask and SID, so SidStart of the structs above does
// not find their SID.
inline constexpr BYTE ACCESS_ALLOWED_OBJECT_ACE_TYPE = 0x5;
inline constexpr BYTE ACCESS_ALLOWED_CALLBACK_ACE_TYPE = 0x9;
inline constexpr BYTE ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE = 0xB;

inline constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
// Such an entry is only there to be inherited and must be skipped when judging the object that
// carries it.
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;
inline constexpr BYTE INHERITED_ACE = 0x10;

inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;
inline constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };

// The values are those of Windows, hence the gaps.
enum WELL_KNOWN_SID_TYPE {
    WinNullSid = 0,
    WinWorldSid = 1,
    WinCreatorOwnerSid = 3,
    WinAuthenticatedUserSid = 17,
    WinLocalSystemSid = 22,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
};

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR stringSecurityDescriptor,
                                                          DWORD stringSDRevision,
                                                          PSECURITY_DESCRIPTOR* securityDescriptor,
                                                          PULONG securityDescriptorSize);
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group, PACL* dacl,
                            PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor);
// Returns the error code itself. The owner, group and list pointers lead into the returned
// descriptor, so they die when it is freed.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                      PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                      PSECURITY_DESCRIPTOR* securityDescriptor);
// Only a protected DACL can be set (DACL_SECURITY_INFORMATION |
// PROTECTED_DACL_SECURITY_INFORMATION), through a handle opened with WRITE_DAC. It becomes the
// mode of the object, whose POSIX ACLs go; its entries for trustees other than the owner, the
// group and Everyone grant nothing. Objects below a directory keep their rights: the host
// hands nothing down after creation.
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                      PSID owner, PSID group, PACL dacl, PACL sacl);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR securityDescriptor, LPBOOL daclPresent,
                               PACL* dacl, LPBOOL daclDefaulted);
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE wellKnownSidType, PSID domainSid, PSID sid,
                        DWORD* sidSize);
BOOL EqualSid(PSID sid1, PSID sid2);
// The entry returned lies inside the list and is not to be freed.
BOOL GetAce(PACL acl, DWORD aceIndex, LPVOID* ace);
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid);
