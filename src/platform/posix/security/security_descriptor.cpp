/*
 * Packs an owner, a group and a DACL into one self-relative descriptor block and unpacks such a
 * block again. buildDescriptor sizes the parts first, then writes them behind a header of byte
 * offsets, where 0 stands for a part that is not there. readDescriptor follows those offsets and
 * passes the DACL to readAces, which steps through it with GetAce. The owner, group, DACL and ACE
 * pointers handed out point into the caller's block, so they last only as long as it does.
 */
#include "platform/posix/security/security_descriptor.h"

#include <cstdlib>
#include <cstring>

#include "platform/posix/base/last_error.h"

namespace quorvane::layer {

namespace {

constexpr std::size_t kAceHeaderAndMask = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);

// Needs aclLength(aces) writable bytes at `at`. The lengths are narrowed to WORD here, which is
// why buildDescriptor compares the total with kLongestAcl before it calls this.
void writeAcl(BYTE* at, const std::vector<AceEntry>& aces) {
    ACL acl{};
    acl.AclRevision = ACL_REVISION;
    acl.AclSize = static_cast<WORD>(aclLength(aces));
    acl.AceCount = static_cast<WORD>(aces.size());
    std::memcpy(at, &acl, sizeof acl);
    at += sizeof acl;
    for (const AceEntry& ace : aces) {
        ACE_HEADER header{ace.type, ace.flags, static_cast<WORD>(aceLength(ace))};
        std::memcpy(at, &header, sizeof header);
        std::memcpy(at + sizeof header, &ace.mask, sizeof ace.mask);
        std::memcpy(at + kAceHeaderAndMask, ace.sid.data(), ace.sid.size());
        at += header.AceSize;
    }
}

const SECURITY_DESCRIPTOR_RELATIVE* header(PSECURITY_DESCRIPTOR descriptor) {
    return static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
}

}  // namespace

// The header and the mask take 4 bytes each, so a 12-byte SID makes a 20-byte ACE, and an ACL with
// just that entry is 8 + 20 = 28 bytes.
std::size_t aceLength(const AceEntry& ace) {
    return kAceHeaderAndMask + ace.sid.size();
}

std::size_t aclLength(const std::vector<AceEntry>& aces) {
    std::size_t length = sizeof(ACL);
    for (const AceEntry& ace : aces) {
        length += aceLength(ace);
    }
    return length;
}

// Windows puts the parts after the header in the order SACL, DACL, owner, group.
DWORD buildDescriptor(const DescriptorParts& parts, PSECURITY_DESCRIPTOR& descriptor, ULONG* size) {
    // A null DACL takes no space and keeps offset 0 with SE_DACL_PRESENT set. An empty one still
    // gets its 8-byte ACL, because it grants nothing where a null one grants everything.
    const bool withAcl = parts.daclPresent && !parts.daclNull;
    const std::size_t daclLength = withAcl ? aclLength(parts.dacl) : 0;
    if (daclLength > kLongestAcl) {
        return ERROR_INVALID_ACL;
    }
    const std::size_t ownerLength = parts.owner ? parts.owner->size() : 0;
    const std::size_t groupLength = parts.group ? parts.group->size() : 0;
    const std::size_t total =
        sizeof(SECURITY_DESCRIPTOR_RELATIVE) + daclLength + ownerLength + groupLength;
    // One allocation holds all the parts, so a single std::free by the new owner releases them.
    // The failure returns leave `descriptor` untouched.
    auto* bytes = static_cast<BYTE*>(std::calloc(1, total));
    if (bytes == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    SECURITY_DESCRIPTOR_RELATIVE head{};
    head.Revision = 1;
    head.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(
        parts.control | SE_SELF_RELATIVE | (parts.daclPresent ? SE_DACL_PRESENT : 0));
    // With a 28-byte DACL and a 12-byte owner SID, the DACL lands at 20, the owner at 48 and the
    // group at 60.
    std::size_t offset = sizeof head;
    if (withAcl) {
        head.Dacl = static_cast<DWORD>(offset);
        writeAcl(bytes + offset, parts.dacl);
        offset += daclLength;
    }
    if (parts.owner) {
        head.Owner = static_cast<DWORD>(offset);
        std::memcpy(bytes + offset, parts.owner->data(), ownerLength);
        offset += ownerLength;
    }
    if (parts.group) {
        head.Group = static_cast<DWORD>(offset);
        std::memcpy(bytes + offset, parts.group->data(), groupLength);
    }
    // The header goes in last because its offsets are known only once the parts are placed.
    std::memcpy(bytes, &head, sizeof head);
    if (size != nullptr) {
        *size = static_cast<ULONG>(total);
    }
    descriptor = bytes;
    return ERROR_SUCCESS;
}

PSID descriptorOwner(PSECURITY_DESCRIPTOR descriptor) {
    const DWORD offset = header(descriptor)->Owner;
    return offset == 0 ? nullptr : static_cast<BYTE*>(descriptor) + offset;
}

PSID descriptorGroup(PSECURITY_DESCRIPTOR descriptor) {
    const DWORD offset = header(descriptor)->Group;
    return offset == 0 ? nullptr : static_cast<BYTE*>(descriptor) + offset;
}

PACL descriptorDacl(PSECURITY_DESCRIPTOR descriptor) {
    const DWORD offset = header(descriptor)->Dacl;
    // Null comes back both for an absent DACL and for a null one; a caller that must tell them
    // apart has to look at SE_DACL_PRESENT as well.
    if (offset == 0 || (header(descriptor)->Control & SE_DACL_PRESENT) == 0) {
        return nullptr;
    }
    return reinterpret_cast<PACL>(static_cast<BYTE*>(descriptor) + offset);
}

// `acl` must not be null. After a failure `entries` still holds those read before the bad one, so
// the list counts only when the result is true.
bool readAces(PACL acl, std::vector<AceEntry>& entries) {
    entries.clear();
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        LPVOID raw = nullptr;
        if (!::GetAce(acl, i, &raw)) {
            return failed(ERROR_INVALID_SECURITY_DESCR);
        }
        const auto* ace = static_cast<const BYTE*>(raw);
        const auto* aceHeader = static_cast<const ACE_HEADER*>(raw);
        AceEntry entry;
        entry.type = aceHeader->AceType;
        entry.flags = aceHeader->AceFlags;
        std::memcpy(&entry.mask, ace + sizeof(ACE_HEADER), sizeof entry.mask);
        const std::size_t length = sidLength(ace + kAceHeaderAndMask);
        // The SID has to end within its own ACE: an AceSize of 20 leaves it at most 12 bytes.
        if (length == 0 || kAceHeaderAndMask + length > aceHeader->AceSize) {
            return failed(ERROR_INVALID_SECURITY_DESCR);
        }
        entry.sid = copySid(ace + kAceHeaderAndMask);
        entries.push_back(std::move(entry));
    }
    return true;
}

bool readDescriptor(PSECURITY_DESCRIPTOR descriptor, DescriptorParts& parts) {
    if (descriptor == nullptr || header(descriptor)->Revision != 1 ||
        (header(descriptor)->Control & SE_SELF_RELATIVE) == 0) {
        return failed(ERROR_INVALID_SECURITY_DESCR);
    }
    // A refused header leaves `parts` as it was, while a failure further down leaves it partly
    // filled.
    parts = DescriptorParts{};
    // These two bits are dropped because buildDescriptor sets them again itself, the second from
    // daclPresent.
    parts.control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(header(descriptor)->Control &
                                                             ~(SE_SELF_RELATIVE | SE_DACL_PRESENT));
    if (const PSID owner = descriptorOwner(descriptor)) {
        if (sidLength(owner) == 0) {
            return failed(ERROR_INVALID_SECURITY_DESCR);
        }
        parts.owner = copySid(owner);
    }
    if (const PSID group = descriptorGroup(descriptor)) {
        if (sidLength(group) == 0) {
            return failed(ERROR_INVALID_SECURITY_DESCR);
        }
        parts.group = copySid(group);
    }
    parts.daclPresent = (header(descriptor)->Control & SE_DACL_PRESENT) != 0;
    const PACL dacl = descriptorDacl(descriptor);
    // This flag keeps a null DACL distinct from an empty list; modeOfDacl turns the first into
    // 0777 and the second into 0.
    parts.daclNull = parts.daclPresent && dacl == nullptr;
    if (dacl == nullptr) {
        return true;
    }
    return readAces(dacl, parts.dacl);
}

}  // namespace quorvane::layer

using namespace quorvane::layer;

// A null DACL gives TRUE with a null `*dacl`, and an absent one gives FALSE with null too, so
// `*daclPresent` must be read first.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR securityDescriptor, LPBOOL daclPresent,
                               PACL* dacl, LPBOOL daclDefaulted) {
    if (securityDescriptor == nullptr || daclPresent == nullptr || dacl == nullptr ||
        daclDefaulted == nullptr || header(securityDescriptor)->Revision != 1 ||
        (header(securityDescriptor)->Control & SE_SELF_RELATIVE) == 0) {
        return fail(ERROR_INVALID_SECURITY_DESCR);
    }
    *daclPresent = (header(securityDescriptor)->Control & SE_DACL_PRESENT) != 0 ? TRUE : FALSE;
    *dacl = *daclPresent ? descriptorDacl(securityDescriptor) : nullptr;
    *daclDefaulted = FALSE;
    return TRUE;
}

BOOL GetAce(PACL acl, DWORD aceIndex, LPVOID* ace) {
    if (acl == nullptr || ace == nullptr || aceIndex >= acl->AceCount) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    auto* at = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    BYTE* const end = reinterpret_cast<BYTE*>(acl) + acl->AclSize;
    // Entries differ in size, so the wanted one is reached by walking from the first.
    for (DWORD i = 0;; ++i) {
        ACE_HEADER header{};
        if (at + sizeof header > end) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        std::memcpy(&header, at, sizeof header);
        // A size of 0 would hold the walk on the same entry, and one past AclSize would lead it
        // out of the ACL.
        if (header.AceSize < sizeof header || at + header.AceSize > end) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        if (i == aceIndex) {
            *ace = at;
            return TRUE;
        }
        at += header.AceSize;
    }
}
