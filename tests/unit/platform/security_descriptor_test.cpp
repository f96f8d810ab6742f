// Self-relative descriptors as the layer builds them: an ACL's size is a WORD, so a DACL longer
// than that is refused instead of written with a size that wraps.
#include "platform/posix/security/security_descriptor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/win32.h"

namespace quorvane::layer {
namespace {

// `everyone` entries for Everyone (20 bytes each: 8 of header and mask, a 12-byte SID) and
// `administrators` for Administrators (24 bytes each, a 16-byte SID).
std::vector<AceEntry> aces(std::size_t everyone, std::size_t administrators) {
    std::vector<AceEntry> list(everyone,
                               AceEntry{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, kEveryoneSid});
    list.insert(list.end(), administrators,
                AceEntry{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, kAdministratorsSid});
    return list;
}

TEST(BuildDescriptor, RefusesADaclLongerThanAnAclCanSay) {
    struct Case {
        const char* name;
        bool daclNull;
        std::vector<AceEntry> dacl;
        std::size_t aclLength;  // header of 8 bytes and the entries
        DWORD error;
        ULONG size;  // 20 bytes of descriptor header, then the ACL
        WORD aceCount;
    };
    const Case cases[] = {
        {"empty list", false, {}, 8, ERROR_SUCCESS, 28, 0},
        {"one entry", false, aces(1, 0), 28, ERROR_SUCCESS, 48, 1},
        // 8 + 3275 * 20 + 24: the longest a list of these entries can be, 3 bytes short of 65535.
        {"longest that fits", false, aces(3275, 1), 65532, ERROR_SUCCESS, 65552, 3276},
        {"one entry more", false, aces(3276, 1), 65552, ERROR_INVALID_ACL, 0, 0},
        {"far too long", false, aces(4000, 0), 80008, ERROR_INVALID_ACL, 0, 0},
        // A null DACL writes no list, however long the one left in the parts.
        {"null DACL", true, aces(4000, 0), 80008, ERROR_SUCCESS, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(aclLength(c.dacl), c.aclLength);
        DescriptorParts parts;
        parts.daclPresent = true;
        parts.daclNull = c.daclNull;
        parts.dacl = c.dacl;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ULONG size = 0;
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(buildDescriptor(parts, descriptor, &size), c.error);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(descriptor, nullptr);
            EXPECT_EQ(size, 0u);
            continue;
        }
        ASSERT_NE(descriptor, nullptr);
        EXPECT_EQ(size, c.size);
        const ACL* acl = descriptorDacl(descriptor);
        if (c.daclNull) {
            EXPECT_EQ(acl, nullptr);
        } else {
            ASSERT_NE(acl, nullptr);
            EXPECT_EQ(acl->AclSize, c.aclLength);
            EXPECT_EQ(acl->AceCount, c.aceCount);
        }
        std::free(descriptor);
    }
}

}  // namespace
}  // namespace quorvane::layer
