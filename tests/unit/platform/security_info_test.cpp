// Owner and DACL as the layer reports them: through a handle, of the object the handle holds;
// and a directory's default ACL as the inheritable entries that the Windows form carries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "support/posix_acl.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

using SecurityInfoTest = test::MachineTest;

// One access control entry copied out of an ACL, with its SID as text, so that expected lists can
// be written as literals and compared with ==, order included. The copy matters because the raw
// entries lie in a descriptor that is gone once the helper that fetched it returns.
struct Ace {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::string sid;
    bool operator==(const Ace&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. The
// widest prefix, "{255, 0xFF, 0xFFFFFFFF, ", takes 24 characters, well within the buffer.
void PrintTo(const Ace& ace, std::ostream* out) {
    char text[64];
    std::snprintf(text, sizeof text, "{%u, 0x%02X, 0x%08X, ", ace.type, ace.flags, ace.mask);
    *out << text << ace.sid << "}";
}

// A SID that cannot be converted becomes "?", which matches no expected entry, so the failure
// shows in the comparison. ConvertSidToStringSidW allocates the text, and the caller has to
// release it with LocalFree once it is copied.
std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        return "?";
    }
    std::string narrow;
    for (const wchar_t* at = text; *at != 0; ++at) {
        // The string form of a SID is plain ASCII, so the narrowing cast loses nothing.
        narrow.push_back(static_cast<char>(*at));
    }
    ::LocalFree(text);
    return narrow;
}

// A null DACL and one without entries both come back as an empty vector, so callers cannot tell
// the two apart.
std::vector<Ace> acesOf(PACL dacl) {
    std::vector<Ace> aces;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        LPVOID raw = nullptr;
        EXPECT_TRUE(::GetAce(dacl, i, &raw));
        // Reading through the access-allowed layout is right for entries that hold a mask followed
        // directly by the SID. SidStart is the first word of that SID, so its address serves as
        // the PSID.
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        aces.push_back(
            Ace{ace->Header.AceType, ace->Header.AceFlags, ace->Mask, sidText(&ace->SidStart)});
    }
    return aces;
}

// READ_CONTROL is the right that reading the owner and DACL needs. Backup semantics let
// CreateFileW open a directory, and the reparse-point flag opens a link itself instead of what it
// leads to.
FileHandle openEntry(const std::wstring& path) {
    return FileHandle(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

// The returned DACL pointer points into the descriptor, so the entries must be copied while
// `descriptor` still lives.
std::vector<Ace> daclThroughHandle(HANDLE handle) {
    PACL dacl = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    EXPECT_EQ(::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, descriptor.put()),
              ERROR_SUCCESS);
    return acesOf(dacl);
}

// The counterpart of daclThroughHandle: the path is resolved at the time of the call, so a link
// put in its place since is followed.
std::vector<Ace> daclByName(const std::wstring& path) {
    PACL dacl = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    EXPECT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &dacl, nullptr, descriptor.put()),
              ERROR_SUCCESS);
    return acesOf(dacl);
}

// The owner's full rights on a directory, and read with traverse for Everyone.
constexpr ACCESS_MASK kOwnerFull = 0x001E01FF;
// Equals kRead below plus 0x20, FILE_TRAVERSE; it is what the digit 5 in mode 0705 turns into.
constexpr ACCESS_MASK kReadTraverse = 0x001200A9;

TEST_F(SecurityInfoTest, HandleDescribesTheObjectItHoldsWhateverTheNameLeadsToNow) {
    ASSERT_EQ(::mkdir(hostPath(L"C:\\held").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(hostPath(L"C:\\open").c_str(), 0700), 0);
    // mkdir filters its mode through the umask and chmod does not, so the 5 for others is certain
    // to be there.
    ASSERT_EQ(::chmod(hostPath(L"C:\\open").c_str(), 0705), 0);
    const FileHandle held = openEntry(L"C:\\held");
    ASSERT_TRUE(held.valid()) << ::GetLastError();

    // The name is swapped for a link to another directory after the open.
    ASSERT_EQ(::rename(hostPath(L"C:\\held").c_str(), hostPath(L"C:\\moved").c_str()), 0);
    ASSERT_EQ(::symlink(hostPath(L"C:\\open").c_str(), hostPath(L"C:\\held").c_str()), 0);

    // Mode 0700 gives one entry, for the owner, because classes without permissions yield none.
    // Mode 0705 adds the Everyone entry, which is how the two directories are told apart.
    const std::vector<Ace> original{{ACCESS_ALLOWED_ACE_TYPE, 0, kOwnerFull, "S-1-5-18"}};
    const std::vector<Ace> behindTheLink{{ACCESS_ALLOWED_ACE_TYPE, 0, kOwnerFull, "S-1-5-18"},
                                         {ACCESS_ALLOWED_ACE_TYPE, 0, kReadTraverse, "S-1-1-0"}};
    EXPECT_EQ(daclThroughHandle(held.get()), original);
    EXPECT_EQ(daclByName(L"C:\\held"), behindTheLink);

    // A link opened as itself is described as itself, never as what it leads to.
    const FileHandle link = openEntry(L"C:\\held");
    ASSERT_TRUE(link.valid()) << ::GetLastError();
    BY_HANDLE_FILE_INFORMATION information{};
    ASSERT_TRUE(::GetFileInformationByHandle(link.get(), &information));
    // Shows that the handle is on the link. The owner check below could not show it, since this
    // process created the link and its target alike.
    EXPECT_NE(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    PSID owner = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ASSERT_EQ(::GetSecurityInfo(link.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, descriptor.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(sidText(owner), "S-1-5-18");
}

TEST_F(SecurityInfoTest, RefusesWhatIsNoFileHandleAndASystemAcl) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    EXPECT_EQ(::GetSecurityInfo(INVALID_HANDLE_VALUE, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, nullptr, nullptr, descriptor.put()),
              ERROR_INVALID_HANDLE);
    // A valid handle from here on, so that the refusals below can come only from the other
    // arguments.
    ASSERT_EQ(::mkdir(hostPath(L"C:\\held").c_str(), 0700), 0);
    const FileHandle held = openEntry(L"C:\\held");
    ASSERT_TRUE(held.valid()) << ::GetLastError();
    EXPECT_EQ(::GetSecurityInfo(held.get(), SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, descriptor.put()),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(::GetSecurityInfo(held.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
}

using test::AclEntry;
using test::kGroup;
using test::kGroupObj;
using test::kMask;
using test::kNoId;
using test::kOther;
using test::kUser;
using test::kUserObj;

// Inherited by files and subdirectories, not applying to the directory itself.
constexpr BYTE kInheritOnly = 0x0B;
// kOwnerFull without WRITE_DAC and WRITE_OWNER (0x000C0000).
constexpr ACCESS_MASK kFull = 0x001201FF;
constexpr ACCESS_MASK kRead = 0x00120089;
// kFull without 0x20, the execute or traverse bit: what the digit 6 turns into.
constexpr ACCESS_MASK kReadWrite = 0x001201DF;

TEST_F(SecurityInfoTest, DefaultAclIsReportedAsInheritOnlyEntries) {
    struct Case {
        const char* name;
        std::vector<AclEntry> defaultAcl;  // empty: none
        std::vector<Ace> inheritable;
    };
    // Entries with no permissions yield nothing, nor does the mask itself. The mask cuts named
    // entries: user 12345 asks for 7, and 7 & 6 leaves 6, hence kReadWrite. The owner keeps 7, and
    // other keeps 4 as it stands.
    const std::vector<Case> cases{
        {"no default ACL hands nothing down", {}, {}},
        {"the owner and group entries stand for whoever creates the object",
         {{kUserObj, 7, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 0, kNoId}},
         {{ACCESS_ALLOWED_ACE_TYPE, kInheritOnly, kFull, "S-1-3-0"},
          {ACCESS_ALLOWED_ACE_TYPE, kInheritOnly, kRead, "S-1-3-1"}}},
        {"named entries within the default mask",
         {{kUserObj, 7, kNoId},
          {kUser, 7, 12345},
          {kGroupObj, 0, kNoId},
          {kGroup, 6, 23456},
          {kMask, 6, kNoId},
          {kOther, 4, kNoId}},
         {{ACCESS_ALLOWED_ACE_TYPE, kInheritOnly, kFull, "S-1-3-0"},
          {ACCESS_ALLOWED_ACE_TYPE, kInheritOnly, kReadWrite, "S-1-22-1-12345"},
          {ACCESS_ALLOWED_ACE_TYPE, kInheritOnly, kReadWrite, "S-1-22-2-23456"},
          {ACCESS_ALLOWED_ACE_TYPE, kInheritOnly, kRead, "S-1-1-0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = hostPath(L"C:\\handing");
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        // The case without a default ACL makes no ACL call, so it is checked even where the host
        // takes none. GTEST_SKIP leaves the whole test, so the directory is removed first.
        if (!c.defaultAcl.empty() && !test::setPosixAcl(dir, test::kDefaultAcl, c.defaultAcl)) {
            ::rmdir(dir.c_str());
            GTEST_SKIP() << "the host file system takes no POSIX ACL (" << std::strerror(errno)
                         << ")";
        }
        const FileHandle handle = openEntry(L"C:\\handing");
        ASSERT_TRUE(handle.valid()) << ::GetLastError();
        for (const std::vector<Ace>& dacl :
             {daclThroughHandle(handle.get()), daclByName(L"C:\\handing")}) {
            const Ace own{ACCESS_ALLOWED_ACE_TYPE, 0, kOwnerFull, "S-1-5-18"};
            // Must stop the test here: front() and begin() + 1 below are undefined on an empty
            // vector.
            ASSERT_FALSE(dacl.empty());
            EXPECT_EQ(dacl.front(), own);
            EXPECT_EQ(std::vector<Ace>(dacl.begin() + 1, dacl.end()), c.inheritable);
        }
        // The next case creates the same name, and mkdir fails if it still exists.
        ASSERT_EQ(::rmdir(dir.c_str()), 0);
    }
}

}  // namespace
}  // namespace quorvane
