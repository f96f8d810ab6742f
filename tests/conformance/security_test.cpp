/*
 * Runs Win32 security descriptor, SID, directory and known-folder calls and compares the results
 * with what Windows gives. Descriptors come from SDDL text or from a directory's security; partsOf
 * and entriesOf turn them into plain Parts and Entry values that gtest can compare and print. The
 * SecureDirectoryTest cases work on one path named after the running test, which the test creates
 * and TearDown removes if it is empty by then. Under Wine, checks of stored descriptors stop
 * early, and one probe test expects that gap, so that its closing shows up as a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "support/sddl.h"
#include "wine_detection.h"

namespace quorvane {
namespace {

// Owner and group are Administrators. P protects the DACL from inherited entries, and OICI hands
// each full-access entry down to files and subdirectories. The layout test below spells out sizes
// and entries for exactly this text, so the two must change together.
constexpr const wchar_t* kCacheSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Converts unit by unit, which is lossless only for ASCII. That is enough for SID strings and the
// error text of sidText; other wide text needs a real conversion.
std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// A failure comes back as text instead of stopping the test, so a comparison against an expected
// SID fails and shows the error code.
std::wstring sidText(PSID sid) {
    LocalMemory<LPWSTR> text;
    if (!::ConvertSidToStringSidW(sid, text.put())) {
        return L"<error " + std::to_wstring(::GetLastError()) + L">";
    }
    // The characters are copied into the returned string before `text` goes out of scope, so no
    // caller holds the buffer the API allocated.
    return text.get();
}

// One access entry copied out of its ACL, so it stays usable after the descriptor is freed. The
// defaulted comparison makes vectors of entries compare field by field and in order, which matters
// because the order of deny and allow entries decides access.
struct Entry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::wstring sid;
    bool operator==(const Entry&) const = default;
};

// gtest finds this by argument-dependent lookup when it prints a mismatch. The BYTE fields go
// through int because a stream would print them as characters, and std::dec undoes std::hex, which
// would otherwise stick to the stream.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << "{type " << int{e.type} << ", flags " << int{e.flags} << ", mask 0x" << std::hex
               << e.mask << std::dec << ", " << narrow(e.sid) << "}";
}

// Every entry of an access list, read through GetAce; an unreadable entry ends the list.
std::vector<Entry> entriesOf(PACL acl) {
    std::vector<Entry> entries;
    // A null list gives an empty vector, the same as a list without entries. Callers that must
    // tell the two apart look at Parts::hasDacl or at the pointer.
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
        LPVOID raw = nullptr;
        if (!::GetAce(acl, i, &raw)) {
            ADD_FAILURE() << "GetAce " << i << " failed with " << ::GetLastError();
            break;
        }
        // Allowed and denied entries share one layout: header, mask, then the SID starting at
        // SidStart. The cast therefore serves both types used in these tests, but would misread
        // object entries, which carry extra fields before the SID.
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        entries.push_back(
            Entry{ace->Header.AceType, ace->Header.AceFlags, ace->Mask, sidText(&ace->SidStart)});
    }
    return entries;
}

// The parts of a self-relative descriptor, read from its binary layout.
struct Parts {
    // An empty owner or group means the descriptor has none. hasDacl keeps a missing DACL apart
    // from a present one with no entries, since both leave `dacl` empty.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    std::wstring owner, group;
    bool hasDacl = false;
    std::vector<Entry> dacl;
};

// Owner, Group and Dacl in the relative header are byte offsets from the start of the descriptor,
// and 0 means the part is absent. An absolute descriptor holds pointers there instead, so it must
// not be passed in.
Parts partsOf(PSECURITY_DESCRIPTOR descriptor) {
    const auto* head = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
    auto* bytes = static_cast<BYTE*>(descriptor);
    Parts parts;
    parts.control = head->Control;
    if (head->Owner != 0) {
        parts.owner = sidText(bytes + head->Owner);
    }
    if (head->Group != 0) {
        parts.group = sidText(bytes + head->Group);
    }
    parts.hasDacl = head->Dacl != 0;
    if (parts.hasDacl) {
        parts.dacl = entriesOf(reinterpret_cast<PACL>(bytes + head->Dacl));
    }
    return parts;
}

// Owner, DACL and control bits of `path` as GetNamedSecurityInfoW reads them by name.
Parts namedParts(const std::wstring& path) {
    LocalMemory<PSECURITY_DESCRIPTOR> read;
    // The separate owner, group and DACL outputs are null because everything is read out of the
    // whole descriptor. The group is not asked for, so callers should not rely on Parts::group
    // here.
    const DWORD result = ::GetNamedSecurityInfoW(
        path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        nullptr, nullptr, nullptr, nullptr, read.put());
    if (result != ERROR_SUCCESS) {
        // The function returns a value, so a fatal ASSERT cannot be used. The failure is recorded
        // and an empty Parts lets the caller's own checks run on.
        ADD_FAILURE() << "GetNamedSecurityInfoW failed with " << result;
        return Parts{};
    }
    return partsOf(read.get());
}

TEST(Sddl, CacheDescriptorHasTheWindowsLayout) {
    ULONG size = 0;
    const LocalMemory<PSECURITY_DESCRIPTOR> descriptor =
        test::descriptorFromSddl(kCacheSddl, &size);
    ASSERT_TRUE(descriptor.valid());
    // Header 20, owner and group 16 each, ACL header 8, entries 8 + 12 (SYSTEM) and 8 + 16.
    EXPECT_EQ(size, 104u);
    const Parts parts = partsOf(descriptor.get());
    // Compared whole rather than bit by bit, so an extra flag fails the test as surely as a
    // missing one.
    EXPECT_EQ(parts.control, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED);
    EXPECT_EQ(narrow(parts.owner), "S-1-5-32-544");
    EXPECT_EQ(narrow(parts.group), "S-1-5-32-544");
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    const std::vector<Entry> expected = {
        {ACCESS_ALLOWED_ACE_TYPE, inherit, FILE_ALL_ACCESS, L"S-1-5-18"},
        {ACCESS_ALLOWED_ACE_TYPE, inherit, FILE_ALL_ACCESS, L"S-1-5-32-544"},
    };
    EXPECT_EQ(parts.dacl, expected);

    const auto* head = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor.get());
    auto* dacl = reinterpret_cast<PACL>(static_cast<BYTE*>(descriptor.get()) + head->Dacl);
    EXPECT_EQ(dacl->AclRevision, ACL_REVISION);
    // The list header takes 8 bytes, the SYSTEM entry 8 + 12 = 20 and the Administrators entry 8 +
    // 16 = 24, which makes 52. With the 20-byte header and two 16-byte SIDs that gives the total
    // of 104.
    EXPECT_EQ(dacl->AclSize, 52);
    LPVOID ace = nullptr;
    // Indexes start at 0 and the list has two entries, so 2 is the first one past the end.
    EXPECT_FALSE(::GetAce(dacl, 2, &ace));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Sddl, ParsesOwnersGroupsFlagsAndRights) {
    // Each row pairs a text with the parts it must yield. Rights letters combine by OR: SDRCWDWO
    // is 0x10000 | 0x20000 | 0x40000 | 0x80000 = 0xF0000. Generic rights such as GRGX stay generic
    // bits and are not mapped to file rights. In the "empty DACL" row the SID runs straight into
    // "D:", so the parser has to end it there.
    struct Case {
        const char* name;
        const wchar_t* sddl;
        const wchar_t* owner;
        const wchar_t* group;
        SECURITY_DESCRIPTOR_CONTROL control;
        bool hasDacl;
        std::vector<Entry> dacl;
    } cases[] = {
        {"owner only", L"O:SY", L"S-1-5-18", L"", SE_SELF_RELATIVE, false, {}},
        {"empty DACL",
         L"O:S-1-5-21-7-8-9-1001D:",
         L"S-1-5-21-7-8-9-1001",
         L"",
         SE_SELF_RELATIVE | SE_DACL_PRESENT,
         true,
         {}},
        {"deny before allow, inherit-only, hex rights",
         L"G:BUD:(D;;FW;;;WD)(A;OICIIO;0x1200A9;;;BU)",
         L"",
         L"S-1-5-32-545",
         SE_SELF_RELATIVE | SE_DACL_PRESENT,
         true,
         {{ACCESS_DENIED_ACE_TYPE, 0, FILE_GENERIC_WRITE, L"S-1-1-0"},
          {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE,
           0x1200A9, L"S-1-5-32-545"}}},
        {"standard and generic rights, more aliases",
         L"D:(A;NPID;SDRCWDWO;;;AU)(A;;GRGX;;;CO)",
         L"",
         L"",
         SE_SELF_RELATIVE | SE_DACL_PRESENT,
         true,
         {{ACCESS_ALLOWED_ACE_TYPE, NO_PROPAGATE_INHERIT_ACE | INHERITED_ACE, 0x000F0000,
           L"S-1-5-11"},
          {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ | GENERIC_EXECUTE, L"S-1-3-0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LocalMemory<PSECURITY_DESCRIPTOR> descriptor = test::descriptorFromSddl(c.sddl);
        // Fatal because partsOf reads through the pointer without a check; it also ends the
        // remaining rows.
        ASSERT_TRUE(descriptor.valid());
        const Parts parts = partsOf(descriptor.get());
        EXPECT_EQ(narrow(parts.owner), narrow(c.owner));
        EXPECT_EQ(narrow(parts.group), narrow(c.group));
        EXPECT_EQ(parts.control, c.control);
        EXPECT_EQ(parts.hasDacl, c.hasDacl);
        EXPECT_EQ(parts.dacl, c.dacl);
    }
}

TEST(Sddl, RefusesMalformedText) {
    struct Case {
        const char* name;
        const wchar_t* sddl;
        // The rows show the pattern: a bad owner gives ERROR_INVALID_SID, but a bad SID inside an
        // entry gives ERROR_INVALID_ACL, like other faults within an entry.
        DWORD error;  // 0: any failure will do, the code is not pinned down
    } cases[] = {
        {"unknown owner alias", L"O:XX", ERROR_INVALID_SID},
        {"owner SID string without sub-authority", L"O:S-1-", ERROR_INVALID_SID},
        {"bad SID string in an entry", L"D:(A;;FA;;;S-1-x)", ERROR_INVALID_ACL},
        {"unknown right", L"D:(A;;ZZ;;;SY)", ERROR_INVALID_ACL},
        {"unknown entry flag", L"D:(A;XX;FA;;;SY)", ERROR_INVALID_ACL},
        {"missing field", L"D:(A;;FA;;SY)", ERROR_INVALID_ACL},
        {"unterminated entry", L"D:(A;;FA;;;SY", ERROR_INVALID_ACL},
        {"unknown part", L"X:BA", ERROR_INVALID_PARAMETER},
        {"unknown entry type", L"D:(Q;;FA;;;SY)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed call hands out nothing to free (Wine may leave a stale pointer behind).
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ::SetLastError(0);
        EXPECT_FALSE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1,
                                                                            &descriptor, nullptr));
        if (c.error != 0) {
            EXPECT_EQ(::GetLastError(), c.error);
        } else {
            // The last error was set to 0 before the call, so a nonzero value must come from this
            // call and not from an earlier row.
            EXPECT_NE(::GetLastError(), 0u);
        }
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_FALSE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, SDDL_REVISION_1,
                                                                        &descriptor, nullptr));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
    constexpr DWORD kUnknownRevision = 1305;
    // The owner text is well formed, which leaves the revision number as the reason for the
    // refusal.
    EXPECT_FALSE(
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BA", 2, &descriptor, nullptr));
    EXPECT_EQ(::GetLastError(), kUnknownRevision);
}

TEST(WellKnownSid, BuildsComparesAndNamesSids) {
    struct Case {
        WELL_KNOWN_SID_TYPE type;
        const char* text;
        // A SID takes 8 bytes plus 4 for each sub-authority: S-1-5-18 has one, so 12, and
        // S-1-5-32-544 has two, so 16.
        DWORD size;
    } cases[] = {
        {WinLocalSystemSid, "S-1-5-18", 12},
        {WinBuiltinAdministratorsSid, "S-1-5-32-544", 16},
        {WinBuiltinUsersSid, "S-1-5-32-545", 16},
        {WinWorldSid, "S-1-1-0", 12},
        {WinAuthenticatedUserSid, "S-1-5-11", 12},
        {WinCreatorOwnerSid, "S-1-3-0", 12},
    };
    // Holds the SID of the row before, so that neighbouring rows are checked to be unequal.
    // Administrators and Users are neighbours on purpose of this check: they have the same size
    // and differ only in the last sub-authority.
    BYTE previous[SECURITY_MAX_SID_SIZE] = {};
    bool havePrevious = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DWORD size = 0;
        // With no buffer and a size of 0 the call fails but writes the needed size, the usual way
        // to ask for it.
        EXPECT_FALSE(::CreateWellKnownSid(c.type, nullptr, nullptr, &size));
        EXPECT_EQ(::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(size, c.size);

        BYTE sid[SECURITY_MAX_SID_SIZE];
        // On input the size is the capacity of the buffer, on output the length of the SID. It has
        // to be reset here because the query above left the exact length in it.
        size = sizeof sid;
        ASSERT_TRUE(::CreateWellKnownSid(c.type, nullptr, sid, &size)) << ::GetLastError();
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(narrow(sidText(sid)), c.text);

        BYTE copy[SECURITY_MAX_SID_SIZE];
        // Comparing against a copy at another address shows that EqualSid looks at the contents
        // and not at the pointers.
        std::memcpy(copy, sid, size);
        EXPECT_TRUE(::EqualSid(sid, copy));
        if (havePrevious) {
            EXPECT_FALSE(::EqualSid(sid, previous));
        }
        std::memcpy(previous, sid, size);
        havePrevious = true;
    }
}

// A directory beside the test's working directory, named for the test so that tests running
// at the same time keep apart, and removed again at the end.
class SecureDirectoryTest : public ::testing::Test {
  protected:
    const std::wstring path_ = directoryName();
    // Runs after a failed assertion or a skip as well. RemoveDirectoryW takes only an empty
    // directory, so a test has to delete what it puts inside. The result is ignored because the
    // directory may never have been created or may already be gone.
    void TearDown() override { ::RemoveDirectoryW(path_.c_str()); }

    // Creates the directory with the cache's descriptor, or skips the test where only an
    // elevated process may name Administrators as the owner; the caller returns when skipped.
    void createWithCacheDescriptor() const {
        // The assertions and the skip below return from this helper only. A caller therefore wraps
        // the call in ASSERT_NO_FATAL_FAILURE and then tests IsSkipped() before going on.
        const LocalMemory<PSECURITY_DESCRIPTOR> descriptor = test::descriptorFromSddl(kCacheSddl);
        ASSERT_TRUE(descriptor.valid());
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
        if (!::CreateDirectoryW(path_.c_str(), &attributes)) {
            // Only the refused owner leads to a skip; with any other error the assertion fails and
            // the skip is not reached.
            ASSERT_EQ(::GetLastError(), ERROR_INVALID_OWNER);
            GTEST_SKIP() << "setting Administrators as owner needs an elevated (root) process";
        }
    }

  private:
    static std::wstring directoryName() {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return L"quorvane-security-" + std::wstring(name.begin(), name.end());
    }
};

TEST_F(SecureDirectoryTest, CreatedDirectoryAdmitsOnlySystemAndAdministrators) {
    ASSERT_NO_FATAL_FAILURE(createWithCacheDescriptor());
    if (IsSkipped()) {
        return;
    }
    const LocalMemory<PSECURITY_DESCRIPTOR> descriptor = test::descriptorFromSddl(kCacheSddl);
    ASSERT_TRUE(descriptor.valid());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // The name is already taken by the first creation. Because an existing directory is an error,
    // a successful CreateDirectoryW tells a caller that this very call made the directory with the
    // given descriptor.
    EXPECT_FALSE(::CreateDirectoryW(path_.c_str(), &attributes));
    EXPECT_EQ(::GetLastError(), ERROR_ALREADY_EXISTS);

    // Wine stores the current user in place of Administrators, as owner and in the DACL
    // (probe: SecureDirectoryTest.WineGapProbeCreatedDescriptorIsStored).
    if (test::runningUnderWine()) {
        return;
    }
    const Parts stored = namedParts(path_);
    const std::string ownerText = narrow(stored.owner);
    // SYSTEM is accepted besides the Administrators named in the descriptor.
    EXPECT_TRUE(ownerText == "S-1-5-32-544" || ownerText == "S-1-5-18") << ownerText;
    ASSERT_TRUE(stored.hasDacl);
    bool systemWrites = false;
    bool administratorsWrite = false;
    for (const Entry& e : stored.dacl) {
        SCOPED_TRACE(testing::Message() << e);
        ASSERT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE);
        const bool system = e.sid == L"S-1-5-18";
        const bool administrators = e.sid == L"S-1-5-32-544";
        EXPECT_TRUE(system || administrators);
        // These three bits are 0x2 | 0x4 | 0x40 = 0x46, and FILE_ALL_ACCESS, 0x1F01FF, contains
        // them all. One single entry must carry all three, as masks are not added up over several
        // entries of the same trustee.
        const ACCESS_MASK needed = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
        systemWrites |= system && (e.mask & needed) == needed;
        administratorsWrite |= administrators && (e.mask & needed) == needed;
    }
    EXPECT_TRUE(systemWrites);
    EXPECT_TRUE(administratorsWrite);
}

// The entry itself, for its attributes, security and listing, sharing all but deletion.
FileHandle openEntry(const std::wstring& path) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
    // FILE_FLAG_OPEN_REPARSE_POINT makes a link open as itself and not as its target. Leaving out
    // FILE_SHARE_DELETE is what blocks renaming and removal while the handle is open, and the
    // tests below depend on it.
    return FileHandle(
        ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// One open of the entry itself answers kind, owner and DACL, so that a check judges one object.
TEST_F(SecureDirectoryTest, HandleOnTheEntryGivesItsKindOwnerAndDacl) {
    ASSERT_NO_FATAL_FAILURE(createWithCacheDescriptor());
    if (IsSkipped()) {
        return;
    }
    const FileHandle entry = openEntry(path_);
    ASSERT_TRUE(entry.valid()) << ::GetLastError();
    BY_HANDLE_FILE_INFORMATION information{};
    ASSERT_TRUE(::GetFileInformationByHandle(entry.get(), &information)) << ::GetLastError();
    EXPECT_NE(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // Since the open does not follow links, a link in place of the directory would show this
    // attribute here.
    EXPECT_EQ(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);

    PSID owner = nullptr;
    PACL dacl = nullptr;
    // `owner` and `dacl` point into the block this receives, so it has to live as long as they are
    // used.
    LocalMemory<PSECURITY_DESCRIPTOR> held;
    ASSERT_EQ(::GetSecurityInfo(entry.get(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, held.put()),
              ERROR_SUCCESS);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(dacl, nullptr);
    // Wine keeps no stored security descriptors: what it reports is not what was created
    // (probe: SecureDirectoryTest.WineGapProbeCreatedDescriptorIsStored).
    if (test::runningUnderWine()) {
        return;
    }
    const Parts named = namedParts(path_);
    // The same object read by handle and by name must agree on the owner and on the entries, order
    // included.
    EXPECT_EQ(sidText(owner), named.owner);
    EXPECT_EQ(entriesOf(dacl), named.dacl);
    for (const Entry& e : entriesOf(dacl)) {
        SCOPED_TRACE(testing::Message() << e);
        EXPECT_TRUE(e.sid == L"S-1-5-18" || e.sid == L"S-1-5-32-544");
    }
}

// A directory held without delete sharing keeps its name: it cannot be moved away, and once
// the handle is closed it can. Two holders that both share reading and writing coexist.
TEST_F(SecureDirectoryTest, DirectoryHeldWithoutDeleteSharingKeepsItsName) {
    ASSERT_TRUE(::CreateDirectoryW(path_.c_str(), nullptr)) << ::GetLastError();
    const std::wstring moved = path_ + L"-moved";
    ::RemoveDirectoryW(moved.c_str());  // left by an interrupted run, if any
    {
        const FileHandle held = openEntry(path_);
        ASSERT_TRUE(held.valid()) << ::GetLastError();
        // Each handle's share mode covers the read-type access of the other, so both opens
        // succeed.
        const FileHandle second = openEntry(path_);
        EXPECT_TRUE(second.valid()) << ::GetLastError();
        // A rename opens the directory for deletion, which conflicts with the handles that do not
        // share it.
        EXPECT_FALSE(::MoveFileExW(path_.c_str(), moved.c_str(), 0));
        EXPECT_EQ(::GetLastError(), ERROR_SHARING_VIOLATION);
    }
    ASSERT_TRUE(::MoveFileExW(path_.c_str(), moved.c_str(), 0)) << ::GetLastError();
    // Moved back because TearDown knows only path_ and would leave the other name behind.
    EXPECT_TRUE(::MoveFileExW(moved.c_str(), path_.c_str(), 0)) << ::GetLastError();
}

// Removal takes delete access: a handle that does not share deletion keeps the directory, one
// that shares it or asks for attributes only does not.
TEST_F(SecureDirectoryTest, ADirectoryHeldWithoutDeleteSharingCannotBeRemoved) {
    struct Case {
        const char* name;
        DWORD access;
        DWORD share;
        DWORD error;  // of the removal while the handle is open; 0 when it succeeds
    };
    // Sharing is checked only for read, write, execute and delete access. FILE_READ_ATTRIBUTES is
    // none of these, so that handle blocks nobody even with share mode 0, while FILE_TRAVERSE
    // counts as execute access and does.
    const Case cases[] = {
        {"listed, shared for reading and writing", FILE_LIST_DIRECTORY,
         FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
        {"read, shared with nobody", GENERIC_READ, 0, ERROR_SHARING_VIOLATION},
        {"listed, shared for deletion too", FILE_LIST_DIRECTORY,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0},
        {"attributes only, shared with nobody", FILE_READ_ATTRIBUTES, 0, 0},
        {"traversed, shared with nobody", FILE_TRAVERSE | SYNCHRONIZE, 0, ERROR_SHARING_VIOLATION},
        {"traversed, shared for deletion", FILE_TRAVERSE | SYNCHRONIZE,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(::CreateDirectoryW(path_.c_str(), nullptr)) << ::GetLastError();
        {
            const FileHandle held(::CreateFileW(path_.c_str(), c.access, c.share, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                                nullptr));
            ASSERT_TRUE(held.valid()) << ::GetLastError();
            const BOOL removed = ::RemoveDirectoryW(path_.c_str());
            // The last error is read only after a failure, since a successful call need not reset
            // it.
            EXPECT_EQ(removed ? 0 : ::GetLastError(), c.error);
        }
        if (c.error != 0) {
            // With the handle closed by the end of the scope, the refused removal now has to
            // succeed.
            EXPECT_TRUE(::RemoveDirectoryW(path_.c_str())) << ::GetLastError();
        }
        // Asked only after the handle is closed, because a directory removed while open can keep
        // its name until then. The next row creates the same path, so it must be gone.
        EXPECT_EQ(::GetFileAttributesW(path_.c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

// A protected DACL is set through a handle opened with WRITE_DAC, and not through one without;
// what it grants is then all the directory grants: nothing of its own earlier rights is left.
TEST_F(SecureDirectoryTest, AProtectedDaclIsSetThroughAHandleOpenedForIt) {
    // Starts from full access for Everyone, so that any entry left over would show up as S-1-1-0
    // at the end. No owner is named, so unlike the cache descriptor this one needs no elevated
    // process.
    const LocalMemory<PSECURITY_DESCRIPTOR> everyone =
        test::descriptorFromSddl(L"D:P(A;OICI;FA;;;WD)");
    ASSERT_TRUE(everyone.valid());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, everyone.get(), FALSE};
    ASSERT_TRUE(::CreateDirectoryW(path_.c_str(), &attributes)) << ::GetLastError();
    const LocalMemory<PSECURITY_DESCRIPTOR> cache = test::descriptorFromSddl(kCacheSddl);
    ASSERT_TRUE(cache.valid());
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // `dacl` points into `cache`, which must stay alive until the last SetSecurityInfo call.
    ASSERT_TRUE(::GetSecurityDescriptorDacl(cache.get(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    const auto opened = [&](DWORD access) {
        return FileHandle(::CreateFileW(
            path_.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    };
    // The protected flag keeps entries inheritable from the parent directory out of the new list.
    constexpr SECURITY_INFORMATION kProtectedDacl =
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    {
        const FileHandle reader = opened(READ_CONTROL | FILE_READ_ATTRIBUTES);
        ASSERT_TRUE(reader.valid()) << ::GetLastError();
        // The directory still grants everything to Everyone, yet the call fails: what counts is
        // the access the handle was opened with. The error is the return value, not the last
        // error.
        EXPECT_EQ(::SetSecurityInfo(reader.get(), SE_FILE_OBJECT, kProtectedDacl, nullptr, nullptr,
                                    dacl, nullptr),
                  static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // Wine's SetSecurityInfo also reads the descriptor it changes, through the same handle.
    const FileHandle writer = opened(READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES);
    ASSERT_TRUE(writer.valid()) << ::GetLastError();
    ASSERT_EQ(::SetSecurityInfo(writer.get(), SE_FILE_OBJECT, kProtectedDacl, nullptr, nullptr,
                                dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Wine keeps no stored security descriptors
    // (probe: SecureDirectoryTest.WineGapProbeCreatedDescriptorIsStored).
    if (test::runningUnderWine()) {
        return;
    }
    std::vector<std::string> trustees;
    // Binding the loop to a member of the temporary Parts keeps the whole object alive until the
    // loop ends.
    for (const Entry& e : namedParts(path_).dacl) {
        trustees.push_back(narrow(e.sid));
    }
    std::sort(trustees.begin(), trustees.end());
    // std::unique drops only adjacent repeats, hence the sort. The check is about who has access,
    // so several entries for one trustee count once.
    trustees.erase(std::unique(trustees.begin(), trustees.end()), trustees.end());
    EXPECT_EQ(trustees, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
}

// Without a place for the descriptor the pieces still come, as Windows hands them out; with no
// place for anything the call is refused.
TEST_F(SecureDirectoryTest, SecurityInfoWithoutTheDescriptorPointer) {
    ASSERT_TRUE(::CreateDirectoryW(path_.c_str(), nullptr)) << ::GetLastError();
    const FileHandle entry = openEntry(path_);
    ASSERT_TRUE(entry.valid()) << ::GetLastError();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    EXPECT_EQ(::GetSecurityInfo(entry.get(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(owner, nullptr);
    EXPECT_FALSE(sidText(owner).empty());
    EXPECT_NE(dacl, nullptr);
    // The owner is requested but all output pointers are null.
    EXPECT_EQ(::GetSecurityInfo(entry.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SecureDirectoryTest, CreationAndRemovalFailLikeWindows) {
    EXPECT_FALSE(::CreateDirectoryW(L"quorvane-missing-parent\\child", nullptr));
    EXPECT_EQ(::GetLastError(), ERROR_PATH_NOT_FOUND);
    // Must come before the directory is created. A missing last component gives
    // ERROR_FILE_NOT_FOUND, whereas the missing parent above gives ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(::RemoveDirectoryW(path_.c_str()));
    EXPECT_EQ(::GetLastError(), ERROR_FILE_NOT_FOUND);

    ASSERT_TRUE(::CreateDirectoryW(path_.c_str(), nullptr)) << ::GetLastError();
    const std::wstring inner = path_ + L"\\inner";
    ASSERT_TRUE(::CreateDirectoryW(inner.c_str(), nullptr)) << ::GetLastError();
    EXPECT_FALSE(::RemoveDirectoryW(path_.c_str()));
    EXPECT_EQ(::GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(::RemoveDirectoryW(inner.c_str())) << ::GetLastError();

    const std::wstring file = path_ + L"\\file";
    {
        // The handle shares nothing, so the scope closes it before the calls below; the expected
        // error should come from the path being a file, not from an open handle.
        FileHandle handle(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(handle.valid()) << ::GetLastError();
    }
    EXPECT_FALSE(::RemoveDirectoryW(file.c_str()));
    EXPECT_EQ(::GetLastError(), ERROR_DIRECTORY);
    // Leaves the directory empty, as TearDown needs it.
    EXPECT_TRUE(::DeleteFileW(file.c_str())) << ::GetLastError();
}

// Wine does not store the security descriptor a directory is created with. This probe records
// the gap, so that a Wine that closes it is noticed and the Wine skips that point here can go;
// on Windows, and against our layer, it checks what Windows does.
TEST_F(SecureDirectoryTest, WineGapProbeCreatedDescriptorIsStored) {
    ASSERT_NO_FATAL_FAILURE(createWithCacheDescriptor());
    if (IsSkipped()) {
        return;
    }
    const Parts stored = namedParts(path_);
    const std::string ownerText = narrow(stored.owner);
    std::vector<std::string> trustees;
    for (const Entry& e : stored.dacl) {
        trustees.push_back(narrow(e.sid));
    }
    const bool isProtected = (stored.control & SE_DACL_PROTECTED) != 0;
    // The emptiness check is needed because std::all_of is true for an empty range, and a DACL
    // without entries would otherwise pass as stored.
    const bool ownerAndTrusteesStored =
        (ownerText == "S-1-5-32-544" || ownerText == "S-1-5-18") && !trustees.empty() &&
        std::all_of(trustees.begin(), trustees.end(),
                    [](const std::string& t) { return t == "S-1-5-18" || t == "S-1-5-32-544"; });
    std::string seen =
        "owner " + ownerText + (isProtected ? ", protected" : ", inheriting") + " DACL of";
    for (const std::string& trustee : trustees) {
        seen += " " + trustee;
    }
    if (test::runningUnderWine()) {
        // The expectation is turned round here: it passes while Wine loses the owner, the trustees
        // or the protection, and fails once all of them are kept.
        EXPECT_FALSE(ownerAndTrusteesStored && isProtected)
            << "Wine now stores a created directory's descriptor as Windows does (" << seen
            << "): the gap is closed; the Wine skips that cite this probe, and its own Wine "
               "branch, can go";
        return;
    }
    EXPECT_TRUE(ownerAndTrusteesStored) << seen;
#ifdef _WIN32
    // Our layer hands nothing down to a directory after its creation, so it has no inherited
    // entries to protect against and leaves the flag out; Windows sets it.
    EXPECT_TRUE(isProtected) << seen;
#endif
}

TEST(KnownFolder, ProgramDataIsAnAbsoluteDrivePath) {
    CoTaskMemory<PWSTR> path;
    ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, path.put()),
              S_OK);
    const std::wstring text = path.get();
    // Fatal, since the lines below index into the text. Four characters are the least for a drive,
    // a colon, a backslash and a name of one letter.
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text[1], L':');
    EXPECT_EQ(text[2], L'\\');
    // Without a trailing backslash, code that appends a name has to add the separator itself.
    EXPECT_NE(text.back(), L'\\');
}

}  // namespace
}  // namespace quorvane
