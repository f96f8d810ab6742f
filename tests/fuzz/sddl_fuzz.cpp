// The layer's SDDL parser. A descriptor it accepts is self-relative with every part inside the
// reported size, and its DACL walks cleanly with GetAce: the entries tile the ACL exactly, each
// holds a whole SID, and the ACL's own size stays inside the descriptor.

#include <cstring>

#include "fuzz/fuzz_input.h"
#include "platform/win32.h"

using quorvane::fuzz::require;

namespace {

template <typename T>
T readAt(const BYTE* base, std::size_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

// The length of the SID at `offset`, which must lie wholly before `end`.
std::size_t checkSid(const BYTE* base, std::size_t offset, std::size_t end) {
    require(offset + 8 <= end);
    require(base[offset] == 1 && base[offset + 1] <= 15);
    const std::size_t length = 8 + 4 * std::size_t{base[offset + 1]};
    require(offset + length <= end);
    return length;
}

void checkDacl(const BYTE* base, std::size_t offset, std::size_t size) {
    require(offset + sizeof(ACL) <= size);
    const auto acl = readAt<ACL>(base, offset);
    require(acl.AclRevision == ACL_REVISION && acl.AclSize >= sizeof(ACL));
    require(offset + acl.AclSize <= size);
    auto* aclAddress = reinterpret_cast<PACL>(const_cast<BYTE*>(base) + offset);
    std::size_t covered = sizeof(ACL);
    for (DWORD i = 0; i < acl.AceCount; ++i) {
        LPVOID ace = nullptr;
        require(::GetAce(aclAddress, i, &ace) != FALSE);
        const std::size_t at = static_cast<std::size_t>(static_cast<const BYTE*>(ace) - base);
        require(at == offset + covered);
        const auto header = readAt<ACE_HEADER>(base, at);
        require(header.AceType == ACCESS_ALLOWED_ACE_TYPE ||
                header.AceType == ACCESS_DENIED_ACE_TYPE);
        require(at + header.AceSize <= offset + acl.AclSize);
        checkSid(base, at + sizeof(ACE_HEADER) + sizeof(ACCESS_MASK), at + header.AceSize);
        covered += header.AceSize;
    }
    require(covered == acl.AclSize);
    LPVOID beyond = nullptr;
    require(::GetAce(aclAddress, acl.AceCount, &beyond) == FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring sddl = quorvane::fuzz::text(data, size);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG length = 0;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, &length)) {
        require(::GetLastError() != ERROR_SUCCESS && descriptor == nullptr);
        return 0;
    }
    const auto* base = static_cast<const BYTE*>(descriptor);
    require(length >= sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    const auto head = readAt<SECURITY_DESCRIPTOR_RELATIVE>(base, 0);
    require(head.Revision == 1 && (head.Control & SE_SELF_RELATIVE) != 0 && head.Sacl == 0);
    if (head.Owner != 0) {
        checkSid(base, head.Owner, length);
    }
    if (head.Group != 0) {
        checkSid(base, head.Group, length);
    }
    if (head.Dacl != 0) {
        require((head.Control & SE_DACL_PRESENT) != 0);
        checkDacl(base, head.Dacl, length);
    }
    ::LocalFree(descriptor);
    return 0;
}
