/*
 * Runs the download run's cache preparation against a simulated Windows machine whose drive is a
 * directory tree on the host, and checks that the chain of product directory, cache root and cache
 * directory is either prepared or refused with the right error. A test first shapes the tree with
 * plain POSIX calls, then puts the two command-line paths into the shared context(), calls
 * layOut() and reads the result from the context's paths, the failure and the tree. The order
 * matters: the machine must be in place before layOut() runs, and a handle opened by the set-up
 * must outlive it. The outcomes sit in one table that a parameterised test walks, while two
 * further tests cover the wording of refusals and a repeated run.
 */
#include "cache/cache_layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/file_io.h"
#include "common/download_context.h"
#include "common/failure.h"
#include "platform/ascii_case.h"
#include "run/run_cache.h"
#include "support/failure_of.h"
#include "support/posix_acl.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

// Serves as both uid and gid. The refusal texts further down spell the number out in
// S-1-22-1-12345, so a change here has to be made there too.
constexpr uid_t kOrdinaryUser = 12345;

using test::AclEntry;
using test::kDefaultAcl;
using test::kGroupObj;
using test::kMask;
using test::kNoId;
using test::kOther;
using test::kUser;
using test::kUserObj;

// Declared ahead because the two types need each other: the functions in Case take the fixture,
// and the fixture takes Case as its parameter type.
class CacheLayoutTest;

// One row of the table: a machine to build, the two arguments to pass and the outcome to expect.
// The rows fill it by position, so a new member in the middle would shift every row.
struct Case {
    // Also becomes the last part of the test's name, so it has to be unique in the table and made
    // of letters, digits and underscores.
    const char* name;
    // Prepares the machine; false skips the case (with the reason already printed).
    std::function<bool(CacheLayoutTest&)> setUp;
    // The --cache-dir and --status values, given the expected cache directory.
    std::function<std::wstring(const std::wstring&)> cacheDirArg;
    // Gets the expected cache directory, not what cacheDirArg returned. A row that changes the
    // directory and wants a status file inside the changed one has to apply the change in both
    // functions.
    std::function<std::wstring(const std::wstring&)> statusArg;
    // Any other value is the Win32 error that a final failure of kind FileSystem must carry.
    std::uint32_t code;  // 0: accepted
    // What must hold afterwards, beyond the outcome.
    std::function<void(CacheLayoutTest&)> check;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a parameter; without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The payload these tests describe, and the paths the layout must give its cache directory and
// files, written out.
constexpr wchar_t kDigest[] = L"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The adjacent literals join into one string. The digest is cut after "15d" and goes on with
// "6c15", so a new kDigest means changing both pieces here and in the four file paths below.
constexpr wchar_t kCacheDir[] =
    L"C:"
    L"\\ProgramData\\Quorvane\\InstallerCache\\9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d"
    L"6c15b0f00a08";
constexpr wchar_t kStatusPath[] =
    L"C:"
    L"\\ProgramData\\Quorvane\\InstallerCache\\9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d"
    L"6c15b0f00a08\\status.txt";
constexpr wchar_t kPartPath[] =
    L"C:"
    L"\\ProgramData\\Quorvane\\InstallerCache\\9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d"
    L"6c15b0f00a08\\payload.part";
constexpr wchar_t kArchivePath[] =
    L"C:"
    L"\\ProgramData\\Quorvane\\InstallerCache\\9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d"
    L"6c15b0f00a08\\payload.7z";
constexpr wchar_t kBinPath[] =
    L"C:"
    L"\\ProgramData\\Quorvane\\InstallerCache\\9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d"
    L"6c15b0f00a08\\payload.bin";
constexpr wchar_t kValidatorPath[] =
    L"C:"
    L"\\ProgramData\\Quorvane\\InstallerCache\\9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d"
    L"6c15b0f00a08\\validator.txt";

// Serves TEST_P and TEST_F alike. GetParam() works only in the former, so the helpers here must
// not call it.
class CacheLayoutTest : public test::MachineTest, public ::testing::WithParamInterface<Case> {
  public:
    // Puts kDigest into the release under test and keeps the size it already had. The written-out
    // paths above can match only while the release carries this digest.
    CacheLayoutTest() { useRelease(kDigest, descriptor().expectedSize); }

    // The download run's own hand-over, from the context's command-line values to its paths and
    // held directory.
    static void layOut() { layOutRunCache(context(), RunMode::Download); }

    // The cases of the table below steer the machine through these.
    using MachineTest::cacheDir;
    using MachineTest::configure;
    using MachineTest::settings;

    std::wstring productDir() const { return L"C:\\ProgramData\\Quorvane"; }
    std::wstring cacheRoot() const { return productDir() + L"\\InstallerCache"; }

    // The set-ups and checks pass this to POSIX calls, so they see the modes, owners and links on
    // the host itself and not the Windows view of them.
    std::string host(const std::wstring& windowsPath) const { return hostPath(windowsPath); }

    // The chain as an earlier run leaves it, with `mode` on the cache directory.
    void makeChain(mode_t mode) {
        // Parents come first, since mkdir makes one level only. It also fails on an existing
        // directory, so this needs a ProgramData that has no chain yet.
        for (const std::wstring& dir : {productDir(), cacheRoot(), cacheDir()}) {
            ASSERT_EQ(::mkdir(host(dir).c_str(), 0700), 0) << std::strerror(errno);
        }
        // A separate chmod because the umask cuts what mkdir is given: under 022, a mode of 0703
        // would end up as 0701 and lose the very write bit a case is about. The two levels above
        // keep 0700.
        ASSERT_EQ(::chmod(host(cacheDir()).c_str(), mode), 0);
    }

    // A lower-case cache chain below `product`, as an ordinary user would plant it beside the
    // genuine one: "installercache\<digest>" with a file in it.
    void makeLookalike(const std::wstring& product) {
        // The substring starts at the last backslash and includes it, so the digest is appended
        // with its separator already in front.
        const std::wstring digestDir =
            product + L"\\installercache" + cacheDir().substr(cacheDir().rfind(L'\\'));
        for (const std::wstring& dir : {product, product + L"\\installercache", digestDir}) {
            ASSERT_EQ(::mkdir(host(dir).c_str(), 0755), 0) << std::strerror(errno);
        }
        // The one file whose presence, and lack of company, checkLookalikeUntouched() later looks
        // for.
        const int fd = ::open(host(digestDir + L"\\note.txt").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    void checkLookalikeUntouched(const std::wstring& product) {
        const std::wstring digestDir =
            product + L"\\installercache" + cacheDir().substr(cacheDir().rfind(L'\\'));
        DIR* dir = ::opendir(host(digestDir).c_str());
        ASSERT_NE(dir, nullptr);
        // Collects every name, the two dot entries included, so a file added to the lookalike
        // shows up as well as one taken away.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        // readdir returns entries in no fixed order; sorting makes the comparison below
        // independent of the host file system.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".", "..", "note.txt"}));
    }

    // An empty directory outside ProgramData that a link can point to.
    std::string elsewhere() const { return root() + "/elsewhere"; }
    // Lies beside ProgramData under root(), so clearing ProgramData does not clear it. mkdir fails
    // if it already exists, which allows one call per machine.
    void makeElsewhere() { ASSERT_EQ(::mkdir(elsewhere().c_str(), 0700), 0); }
    void linkToElsewhere(const std::wstring& windowsPath) {
        // The target is an absolute host path. symlink does not replace anything, so whatever
        // bears the name has to be removed first, as the ProgramData cases do.
        ASSERT_EQ(::symlink(elsewhere().c_str(), host(windowsPath).c_str()), 0);
    }
    // The chain above `level` (0 the product directory, 1 the cache root, 2 the cache directory)
    // as a run makes it, and `level` itself a link to the directory elsewhere.
    bool chainWithLinkAt(int level) {
        const std::wstring chain[] = {productDir(), cacheRoot(), cacheDir()};
        makeElsewhere();
        // With level 2 this makes the product directory and the cache root as real directories,
        // and the cache directory becomes the link; with level 0 the loop does nothing. The link
        // is thus the first level that can be refused.
        for (int above = 0; above < level; ++above) {
            EXPECT_EQ(::mkdir(host(chain[above]).c_str(), 0700), 0);
        }
        linkToElsewhere(chain[level]);
        // Constant, so that a set-up function can return the call directly.
        return true;
    }
    bool elsewhereIsEmpty() const {
        // rmdir succeeds only on an empty directory, so anything written through a link makes this
        // false. The mkdir puts the directory back, which means the check touches the disk
        // although the method is const.
        return ::rmdir(elsewhere().c_str()) == 0 && ::mkdir(elsewhere().c_str(), 0700) == 0;
    }

    bool exists(const std::wstring& windowsPath) const {
        struct stat info {};
        // lstat looks at the entry itself, so a link counts as existing even if its target is
        // gone.
        return ::lstat(host(windowsPath).c_str(), &info) == 0;
    }

    // Gives the cache directory a POSIX ACL; false when the host file system has none.
    bool setAcl(const std::vector<AclEntry>& entries) {
        return setAclOf(cacheDir(), test::kAccessAcl, entries);
    }
    // Gives `windowsPath` the ACL `name` (access or default); false when the host has none.
    bool setAclOf(const std::wstring& windowsPath, const char* name,
                  const std::vector<AclEntry>& entries) {
        // A set-up must hand the false on as its own result: that is what turns the case into a
        // skip instead of a run on a directory without the ACL.
        if (!test::setPosixAcl(host(windowsPath), name, entries)) {
            std::cout << "skipped: the host file system takes no POSIX ACL ("
                      << std::strerror(errno) << ")\n";
            return false;
        }
        return true;
    }
    // A handle of someone else's on a directory, held for the rest of the case.
    FileHandle heldElsewhere;
    // Handles of someone else's that share nothing, held for the rest of the case.
    std::vector<FileHandle> heldShut;

    // True when `windowsPath` carries the ACL `name`.
    bool hasAcl(const std::wstring& windowsPath, const char* name) const {
        // With a size of zero getxattr copies nothing and returns the attribute's length, or -1
        // when the attribute is absent.
        return ::getxattr(host(windowsPath).c_str(), name, nullptr, 0) >= 0;
    }
};

// Only a privileged process may give a directory to another uid. A set-up that needs this asks
// first and returns false, before it has changed anything.
bool needsRoot() {
    if (::geteuid() != 0) {
        std::cout << "skipped: giving a directory to another user needs root\n";
        return false;
    }
    return true;
}

// These three build the argument functions of the table. same() passes the expected directory
// through, statusIn() adds the status file's name, and lower() changes the whole path, drive
// letter included; the digest is lower case already.
std::wstring same(const std::wstring& path) {
    return path;
}
std::wstring statusIn(const std::wstring& cacheDir) {
    return cacheDir + L"\\status.txt";
}
std::wstring lower(const std::wstring& path) {
    return asciiLowerCase(path);
}

// Must return true, since false would skip the row. It is also the default set-up of the refusal
// cases near the end.
auto nothing = [](CacheLayoutTest&) { return true; };
auto noCheck = [](CacheLayoutTest&) {};

// A fresh chain: every directory owned by the mapped SYSTEM and Administrators ids, full access
// for those two and none for anyone else.
void checkCreatedChain(CacheLayoutTest& t) {
    for (const std::wstring& dir : {t.productDir(), t.cacheRoot(), t.cacheDir()}) {
        SCOPED_TRACE(t.host(dir));
        struct stat info {};
        // lstat and not stat, so a link to a directory fails the S_ISDIR check below.
        ASSERT_EQ(::lstat(t.host(dir).c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, t.settings().systemUid);
        EXPECT_EQ(info.st_gid, t.settings().administratorsGid);
        // The mask keeps the set-id and sticky bits in the comparison, so 0770 has to match
        // exactly: all rights for owner and group, none for others and no special bit.
        EXPECT_EQ(info.st_mode & 07777, 0770u);
    }
}

// The columns are name, set-up, cache directory argument, status argument, error code and check.
// Each row runs as a test with a fixture of its own, so a row need not undo what it did to the
// machine.
const Case kCases[] = {
    {"FirstRunCreatesTheSecuredChain", nothing, same, statusIn, 0, checkCreatedChain},
    {"OtherLetterCaseIsAcceptedAndTheBuiltPathsUsed", nothing, lower, statusIn, 0,
     [](CacheLayoutTest& t) {
         // The cache directory was given in lower case. Comparing with the constant shows that the
         // layout stores the spelling it built and not the one it was given.
         EXPECT_EQ(context().paths.cacheDir, kCacheDir);
         EXPECT_EQ(context().paths.statusPath, kStatusPath);
         checkCreatedChain(t);
     }},
    // A lower-case chain of someone else's beside a decoy in capitals: neither is the chain,
    // and a lookup of either spelling is refused, so nothing lands in the lookalike.
    {"LookalikeChainBesideADecoyIsRefusedAndLeftAlone",
     [](CacheLayoutTest& t) {
         t.makeLookalike(L"C:\\ProgramData\\quorvane");
         // Now two names differ from "Quorvane" in letter case alone and neither is an exact
         // match. This works on a host file system that tells letter case apart; elsewhere the
         // mkdir would find the name taken.
         EXPECT_EQ(::mkdir(t.host(L"C:\\ProgramData\\QUORVANE").c_str(), 0755), 0);
         return true;
     },
     lower, statusIn, ERROR_ACCESS_DENIED,
     [](CacheLayoutTest& t) { t.checkLookalikeUntouched(L"C:\\ProgramData\\quorvane"); }},
    // The genuine chain from an earlier run and a letter-case twin of it made later: the
    // program's own spelling names its own chain, as NTFS, which cannot hold the twin, would.
    {"LowerCaseTwinOfTheChainChangesNothing",
     [](CacheLayoutTest& t) {
         t.makeChain(0700);
         t.makeLookalike(L"C:\\ProgramData\\quorvane");
         return true;
     },
     lower, statusIn, 0,
     [](CacheLayoutTest& t) { t.checkLookalikeUntouched(L"C:\\ProgramData\\quorvane"); }},
    {"UpperCaseTwinOfTheChainChangesNothing",
     [](CacheLayoutTest& t) {
         // In ASCII order "QUORVANE" comes before "Quorvane", and the "quorvane" of the case above
         // comes after it, so the two cases put a twin on either side of the genuine name.
         t.makeChain(0700);
         t.makeLookalike(L"C:\\ProgramData\\QUORVANE");
         return true;
     },
     same, statusIn, 0,
     [](CacheLayoutTest& t) { t.checkLookalikeUntouched(L"C:\\ProgramData\\QUORVANE"); }},
    // Alone, the lookalike is the one entry for the program's spelling, and its owner refuses it.
    {"LookalikeChainAloneIsRefusedByItsOwner",
     [](CacheLayoutTest& t) {
         if (!needsRoot()) {
             return false;
         }
         t.makeLookalike(L"C:\\ProgramData\\quorvane");
         // Only the product level changes owner. The directories below it keep the test's own
         // user, so the refusal has to come from the top of the chain.
         EXPECT_EQ(
             ::chown(t.host(L"C:\\ProgramData\\quorvane").c_str(), kOrdinaryUser, kOrdinaryUser),
             0);
         return true;
     },
     same, statusIn, ERROR_ACCESS_DENIED,
     [](CacheLayoutTest& t) { t.checkLookalikeUntouched(L"C:\\ProgramData\\quorvane"); }},
    // Another user may list ProgramData and hold it open without sharing anything: the chain
    // check asks it for attributes and security only, which no share mode can refuse.
    {"ProgramDataHeldWithoutSharingIsNoReasonToRefuse",
     [](CacheLayoutTest& t) {
         // Kept in the fixture because the hold must last through layOut(). A handle local to this
         // function would be closed before the run starts, and the case would show nothing.
         // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
         t.heldElsewhere =
             FileHandle(::CreateFileW(L"C:\\ProgramData", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
         EXPECT_TRUE(t.heldElsewhere.valid()) << ::GetLastError();
         return true;
     },
     same, statusIn, 0, checkCreatedChain},
    // An administrator's chain readable by every user is accepted; the product directory and
    // the cache root stay as they were made, and every user may open and hold them, which no
    // hold without sharing can turn into a refusal.
    {"ReadableChainHeldWithoutSharingIsAcceptedAndTheCacheDirectoryMadePrivate",
     [](CacheLayoutTest& t) {
         t.makeChain(0755);
         // makeChain() gives its mode to the cache directory alone, so the two levels above are
         // opened up one by one.
         EXPECT_EQ(::chmod(t.host(t.productDir()).c_str(), 0755), 0);
         EXPECT_EQ(::chmod(t.host(t.cacheRoot()).c_str(), 0755), 0);
         for (const std::wstring& dir : {t.productDir(), t.cacheRoot(), t.cacheDir()}) {
             t.heldShut.emplace_back(::CreateFileW(dir.c_str(), GENERIC_READ, 0, nullptr,
                                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                                   nullptr));
             EXPECT_TRUE(t.heldShut.back().valid()) << ::GetLastError();
         }
         // A 5 is read and execute, without the write bit 2, so no entry here is a reason to
         // refuse. The default ACL is there so that the check can see it removed.
         return t.setAclOf(t.cacheDir(), kDefaultAcl,
                           {{kUserObj, 5, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 5, kNoId}});
     },
     same, statusIn, 0,
     [](CacheLayoutTest& t) {
         // The cache directory alone moves from 0755 to 0770; the two levels above must keep the
         // mode the set-up gave them.
         for (const auto& [dir, mode] :
              {std::pair{t.productDir(), 0755u}, std::pair{t.cacheRoot(), 0755u},
               std::pair{t.cacheDir(), 0770u}}) {
             SCOPED_TRACE(t.host(dir));
             struct stat info {};
             ASSERT_EQ(::lstat(t.host(dir).c_str(), &info), 0);
             EXPECT_EQ(info.st_mode & 07777, mode);
         }
         EXPECT_FALSE(t.hasAcl(t.cacheDir(), test::kAccessAcl));
         EXPECT_FALSE(t.hasAcl(t.cacheDir(), kDefaultAcl));
     }},
    // A named user's read through an ACL is a right too: it goes with the ACL.
    {"AclReadingForANamedUserIsAcceptedAndRemoved",
     [](CacheLayoutTest& t) {
         t.makeChain(0700);
         // In an entry, 4 is read, 2 write and 1 execute. The named user has 5 and the mask is 5,
         // so 5 & 5 = 5: reading and traversing, but no writing.
         return t.setAcl({{kUserObj, 7, kNoId},
                          {kUser, 5, kOrdinaryUser},
                          {kGroupObj, 0, kNoId},
                          {kMask, 5, kNoId},
                          {kOther, 0, kNoId}});
     },
     same, statusIn, 0,
     [](CacheLayoutTest& t) {
         EXPECT_FALSE(t.hasAcl(t.cacheDir(), test::kAccessAcl));
         struct stat info {};
         ASSERT_EQ(::lstat(t.host(t.cacheDir()).c_str(), &info), 0);
         // While the ACL is there the group bits of the mode show its mask, so the directory reads
         // as 0750 after the set-up. An exact 0770 shows that the mode was set anew as well as the
         // ACL removed.
         EXPECT_EQ(info.st_mode & 07777, 0770u);
     }},
    {"RelativePathResolvingToItIsAccepted", nothing,
     [](const std::wstring& dir) {
         // The path has no drive, and nothing creates "Other", so the ".." has to be cancelled in
         // the text of the path and not by walking the directories. The + 1 drops the backslash,
         // as the literal already ends in one.
         return L"ProgramData\\Other\\..\\Quorvane\\InstallerCache\\" +
                dir.substr(dir.rfind(L'\\') + 1);
     },
     statusIn, 0, [](CacheLayoutTest&) { EXPECT_EQ(context().paths.cacheDir, kCacheDir); }},
    {"TrailingBackslashIsRefused", nothing, [](const std::wstring& dir) { return dir + L"\\"; },
     statusIn, ERROR_BAD_PATHNAME,
     [](CacheLayoutTest& t) { EXPECT_FALSE(t.exists(t.productDir())); }},
    {"AnotherDirectoryIsRefused", nothing,
     [](const std::wstring& dir) { return dir.substr(0, dir.size() - 1) + L"0"; },
     [](const std::wstring& dir) { return statusIn(dir.substr(0, dir.size() - 1) + L"0"); },
     ERROR_BAD_PATHNAME, [](CacheLayoutTest& t) { EXPECT_FALSE(t.exists(t.productDir())); }},
    {"ProgramDataAsLinkIsRefused",
     [](CacheLayoutTest& t) {
         t.makeElsewhere();
         // The link needs the name free. rmdir is enough because ProgramData is still empty at
         // this point.
         EXPECT_EQ(::rmdir(t.host(L"C:\\ProgramData").c_str()), 0);
         t.linkToElsewhere(L"C:\\ProgramData");
         return true;
     },
     same, statusIn, ERROR_ACCESS_DENIED,
     [](CacheLayoutTest& t) { EXPECT_TRUE(t.elsewhereIsEmpty()); }},
    {"ProductDirectoryAsLinkIsRefused", [](CacheLayoutTest& t) { return t.chainWithLinkAt(0); },
     same, statusIn, ERROR_ACCESS_DENIED,
     [](CacheLayoutTest& t) { EXPECT_TRUE(t.elsewhereIsEmpty()); }},
    {"CacheRootAsLinkIsRefused", [](CacheLayoutTest& t) { return t.chainWithLinkAt(1); }, same,
     statusIn, ERROR_ACCESS_DENIED, [](CacheLayoutTest& t) { EXPECT_TRUE(t.elsewhereIsEmpty()); }},
    {"CacheDirectoryAsLinkIsRefused", [](CacheLayoutTest& t) { return t.chainWithLinkAt(2); }, same,
     statusIn, ERROR_ACCESS_DENIED, [](CacheLayoutTest& t) { EXPECT_TRUE(t.elsewhereIsEmpty()); }},
    {"PlainFileAsCacheRootIsRefused",
     [](CacheLayoutTest& t) {
         // The level above is a real directory, so the plain file is the first thing in the chain
         // that can be refused.
         EXPECT_EQ(::mkdir(t.host(t.productDir()).c_str(), 0700), 0);
         const int fd = ::open(t.host(t.cacheRoot()).c_str(), O_CREAT | O_WRONLY, 0600);
         EXPECT_GE(fd, 0);
         ::close(fd);
         return true;
     },
     same, statusIn, ERROR_ACCESS_DENIED, noCheck},
    {"ProductDirectoryOfAnOrdinaryUserIsRefusedAndLeftAlone",
     [](CacheLayoutTest& t) {
         if (!needsRoot()) {
             return false;
         }
         EXPECT_EQ(::mkdir(t.host(t.productDir()).c_str(), 0755), 0);
         EXPECT_EQ(::chown(t.host(t.productDir()).c_str(), kOrdinaryUser, kOrdinaryUser), 0);
         return true;
     },
     same, statusIn, ERROR_ACCESS_DENIED,
     [](CacheLayoutTest& t) {
         struct stat info {};
         ASSERT_EQ(::lstat(t.host(t.productDir()).c_str(), &info), 0);
         EXPECT_EQ(info.st_uid, kOrdinaryUser);
         EXPECT_EQ(info.st_mode & 07777, 0755u);
         // The refusal has to come before anything is created below the foreign directory, and the
         // owner and mode above must be as the set-up left them.
         EXPECT_FALSE(t.exists(t.cacheRoot()));
     }},
    {"GroupWriteForAnotherGroupIsRefused",
     [](CacheLayoutTest& t) {
         if (!needsRoot()) {
             return false;
         }
         t.makeChain(0770);
         // The owner stays the mapped SYSTEM id and 0770 is the mode a run sets itself, which
         // leaves the foreign group as the one thing to refuse.
         EXPECT_EQ(::chown(t.host(t.cacheDir()).c_str(), t.settings().systemUid, kOrdinaryUser), 0);
         return true;
     },
     same, statusIn, ERROR_ACCESS_DENIED, noCheck},
    {"EveryoneWriteIsRefused",
     [](CacheLayoutTest& t) {
         // The last digit 3 is write and execute for everyone else; the write bit is what gets the
         // directory refused.
         t.makeChain(0703);
         return true;
     },
     same, statusIn, ERROR_ACCESS_DENIED, noCheck},
    {"EveryoneReadAndExecuteIsAccepted",
     [](CacheLayoutTest& t) {
         // The counterpart of 0703: a last digit of 5 is read and execute, which lets others look
         // but not change anything.
         t.makeChain(0705);
         return true;
     },
     same, statusIn, 0, noCheck},
    {"AclGrantingANamedUserWriteIsRefused",
     [](CacheLayoutTest& t) {
         t.makeChain(0700);
         // The mask limits what a named user really gets: 7 & 7 = 7 leaves the write bit in force.
         return t.setAcl({{kUserObj, 7, kNoId},
                          {kUser, 7, kOrdinaryUser},
                          {kGroupObj, 0, kNoId},
                          {kMask, 7, kNoId},
                          {kOther, 0, kNoId}});
     },
     same, statusIn, ERROR_ACCESS_DENIED, noCheck},
    {"AclWriteForANamedUserHeldBackByTheMaskIsAccepted",
     [](CacheLayoutTest& t) {
         t.makeChain(0700);
         // The same grant as in the case above under a narrower mask: 7 & 5 = 5, so the write bit
         // never takes effect. The check must judge the effective rights and not the entry as
         // written.
         return t.setAcl({{kUserObj, 7, kNoId},
                          {kUser, 7, kOrdinaryUser},
                          {kGroupObj, 0, kNoId},
                          {kMask, 5, kNoId},
                          {kOther, 0, kNoId}});
     },
     same, statusIn, 0, noCheck},
    // A default ACL is what the directory hands to new files and directories: the payload and
    // status files would carry its grants.
    {"DefaultAclGrantingANamedUserWriteIsRefused",
     [](CacheLayoutTest& t) {
         t.makeChain(0700);
         // The named user gets 6 & 6 = 6, read and write. The owner entry is held to 5 because
         // write for the creator is refused by itself, which would hide the reason this case is
         // about.
         return t.setAclOf(t.cacheDir(), kDefaultAcl,
                           {{kUserObj, 5, kNoId},
                            {kUser, 6, kOrdinaryUser},
                            {kGroupObj, 0, kNoId},
                            {kMask, 6, kNoId},
                            {kOther, 0, kNoId}});
     },
     same, statusIn, ERROR_ACCESS_DENIED, noCheck},
    {"DefaultAclWriteForANamedUserHeldBackByTheMaskIsAccepted",
     [](CacheLayoutTest& t) {
         t.makeChain(0700);
         // Again the mask decides: 7 & 5 = 5 hands no write on to new files.
         return t.setAclOf(t.cacheDir(), kDefaultAcl,
                           {{kUserObj, 5, kNoId},
                            {kUser, 7, kOrdinaryUser},
                            {kGroupObj, 0, kNoId},
                            {kMask, 5, kNoId},
                            {kOther, 0, kNoId}});
     },
     same, statusIn, 0, noCheck},
    {"DefaultAclGrantingEveryoneWriteIsRefused",
     [](CacheLayoutTest& t) {
         t.makeChain(0700);
         // A 2 is write alone. The mask does not apply to the entry for others, and with no named
         // user or group the ACL needs no mask entry.
         return t.setAclOf(t.cacheDir(), kDefaultAcl,
                           {{kUserObj, 5, kNoId}, {kGroupObj, 0, kNoId}, {kOther, 2, kNoId}});
     },
     same, statusIn, ERROR_ACCESS_DENIED, noCheck},
    // The owner entry of a default ACL is whoever creates the file, which Windows writes as
    // CREATOR OWNER: not one of the two trusted SIDs, so write for it is refused too.
    {"DefaultAclWriteForTheCreatorIsRefused",
     [](CacheLayoutTest& t) {
         t.makeChain(0700);
         return t.setAclOf(t.cacheDir(), kDefaultAcl,
                           {{kUserObj, 7, kNoId}, {kGroupObj, 0, kNoId}, {kOther, 0, kNoId}});
     },
     same, statusIn, ERROR_ACCESS_DENIED, noCheck},
    {"DefaultAclReadingForEveryoneIsAccepted",
     [](CacheLayoutTest& t) {
         t.makeChain(0700);
         return t.setAclOf(t.cacheDir(), kDefaultAcl,
                           {{kUserObj, 5, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 5, kNoId}});
     },
     same, statusIn, 0, noCheck},
    // The chain's directories are created protected: what ProgramData would hand down to them
    // does not reach them.
    {"FirstRunUnderADefaultAclTakesNothingFromIt",
     [](CacheLayoutTest& t) {
         // Under POSIX rules a directory made below this one would inherit these entries, as its
         // access ACL and as its own default ACL. The check therefore looks for both kinds at
         // every level.
         return t.setAclOf(L"C:\\ProgramData", kDefaultAcl,
                           {{kUserObj, 7, kNoId},
                            {kUser, 7, kOrdinaryUser},
                            {kGroupObj, 7, kNoId},
                            {kMask, 7, kNoId},
                            {kOther, 7, kNoId}});
     },
     same, statusIn, 0,
     [](CacheLayoutTest& t) {
         checkCreatedChain(t);
         for (const std::wstring& dir : {t.productDir(), t.cacheRoot(), t.cacheDir()}) {
             SCOPED_TRACE(t.host(dir));
             EXPECT_FALSE(t.hasAcl(dir, test::kAccessAcl));
             EXPECT_FALSE(t.hasAcl(dir, kDefaultAcl));
         }
     }},
    {"RemovableDriveIsRefused",
     [](CacheLayoutTest& t) {
         // Works on a copy: the change takes effect when configure() is given the altered machine.
         layer::Machine m = t.settings();
         m.drives[L'C'].type = DRIVE_REMOVABLE;
         t.configure(m);
         return true;
     },
     same, statusIn, ERROR_BAD_PATHNAME, noCheck},
    {"NetworkDriveIsRefused",
     [](CacheLayoutTest& t) {
         layer::Machine m = t.settings();
         m.drives[L'C'].type = DRIVE_REMOTE;
         t.configure(m);
         return true;
     },
     same, statusIn, ERROR_BAD_PATHNAME, noCheck},
    {"ProgramDataOnAShareIsRefused",
     [](CacheLayoutTest& t) {
         layer::Machine m = t.settings();
         m.programData = L"\\\\server\\share\\ProgramData";
         t.configure(m);
         return true;
     },
     [](const std::wstring& dir) {
         // Names the directory below the share. A path on C: would differ from the expected
         // directory and be refused with the same code, for a different reason.
         return L"\\\\server\\share\\ProgramData\\Quorvane\\InstallerCache\\" +
                dir.substr(dir.rfind(L'\\') + 1);
     },
     statusIn, ERROR_BAD_PATHNAME, noCheck},
    {"MissingProgramDataIsReported",
     [](CacheLayoutTest& t) {
         // ProgramData is where the chain starts and not part of it, so a run reports it missing
         // instead of creating it.
         EXPECT_EQ(::rmdir(t.host(L"C:\\ProgramData").c_str()), 0);
         return true;
     },
     same, statusIn, ERROR_FILE_NOT_FOUND, noCheck},
    {"WrongStatusPathIsRefusedAfterTheChainIsMade", nothing, same,
     [](const std::wstring& dir) { return dir + L"\\status.tmp"; }, ERROR_BAD_PATHNAME,
     checkCreatedChain},
    {"StatusPathInOtherLetterCaseIsAcceptedAndTheBuiltOneUsed", nothing, same,
     [](const std::wstring& dir) { return lower(dir) + L"\\STATUS.TXT"; }, 0,
     [](CacheLayoutTest&) { EXPECT_EQ(context().paths.statusPath, kStatusPath); }},
};

// Runs one row: build the machine, pass the arguments, lay out, compare the outcome, then do the
// row's own check.
TEST_P(CacheLayoutTest, PreparesOrRefuses) {
    const Case& c = GetParam();
    if (!c.setUp(*this)) {
        GTEST_SKIP();
    }
    DownloadContext& ctx = context();
    // Both arguments are derived from the expected directory, so a row states only how its input
    // differs from the right one.
    ctx.cacheDir = c.cacheDirArg(cacheDir());
    ctx.statusPath = c.statusArg(cacheDir());
    EXPECT_EQ(test::finalFailureCode(FailureKind::FileSystem, layOut), c.code);
    // The validator path is filled exactly when the run is accepted. A refusal must leave it empty
    // even where it comes late, as with a wrong status path after the chain has been made.
    EXPECT_EQ(!ctx.paths.validatorPath.empty(), c.code == 0);
    if (c.code == 0) {
        // Compared with the constants and not with the arguments, which may differ in letter case
        // or be relative.
        EXPECT_EQ(ctx.paths.cacheDir, kCacheDir);
        EXPECT_EQ(ctx.paths.statusPath, kStatusPath);
        EXPECT_EQ(ctx.paths.partPath, kPartPath);
        EXPECT_EQ(ctx.paths.archivePath, kArchivePath);
        EXPECT_EQ(ctx.paths.binPath, kBinPath);
        EXPECT_EQ(ctx.paths.validatorPath, kValidatorPath);
        // The run holds the directory it checked.
        BY_HANDLE_FILE_INFORMATION held{};
        ASSERT_TRUE(::GetFileInformationByHandle(ctx.cacheDirHandle.get(), &held));
        struct stat info {};
        ASSERT_EQ(::stat(host(cacheDir()).c_str(), &info), 0);
        // The file index comes in two 32-bit halves. The high one is widened before the shift,
        // since shifting a 32-bit value by 32 is undefined; halves of 1 and 5 give 4294967301. The
        // layer reports the host's inode number here, so equality means the same directory and not
        // merely the same path.
        EXPECT_EQ((std::uint64_t{held.nFileIndexHigh} << 32) | held.nFileIndexLow, info.st_ino);
    } else {
        EXPECT_TRUE(ctx.paths.partPath.empty());
    }
    // Runs after accepted and refused layouts alike, so a check that reads the paths belongs to a
    // row with code 0.
    c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Machines, CacheLayoutTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             // Gives names such as
                             // Machines/CacheLayoutTest.PreparesOrRefuses/EveryoneWriteIsRefused
                             // in place of a bare index, so a row can be picked by filter and
                             // keeps its name when the table is reordered.
                             return std::string(param.param.name);
                         });

// Every refusal names what it refused, a level of the chain by its full path or the path given,
// and why, for the one line a failed run writes on stderr.
TEST_F(CacheLayoutTest, RefusalsNameTheLevelAndTheReason) {
    // The defaults describe a correct request on an untouched machine, so a case states only what
    // it changes. The designated initialisers have to follow the order of the members. The subject
    // and reason have no default text and are compared exactly.
    struct Refusal {
        const char* name;
        std::function<bool(CacheLayoutTest&)> setUp = nothing;
        std::wstring cacheDirArg = kCacheDir;
        std::wstring statusArg = kStatusPath;
        std::uint32_t code = ERROR_ACCESS_DENIED;
        std::wstring subject;
        std::wstring reason;
    };
    const Refusal refusals[] = {
        {.name = "another directory",
         .cacheDirArg = L"C:\\ProgramData\\Quorvane\\InstallerCache\\other",
         .code = ERROR_BAD_PATHNAME,
         .subject = L"C:\\ProgramData\\Quorvane\\InstallerCache\\other",
         .reason =
             std::wstring(L"the path given is not the expected cache directory ") + kCacheDir},
        {.name = "another status file",
         .statusArg = std::wstring(kCacheDir) + L"\\status.tmp",
         .code = ERROR_BAD_PATHNAME,
         .subject = std::wstring(kCacheDir) + L"\\status.tmp",
         .reason = std::wstring(L"the path given is not the expected status file ") + kStatusPath},
        {.name = "a removable drive",
         .setUp =
             [](CacheLayoutTest& t) {
                 // The subject expected here is ProgramData and not the cache directory, because
                 // the drive is judged before any level of the chain.
                 layer::Machine m = t.settings();
                 m.drives[L'C'].type = DRIVE_REMOVABLE;
                 t.configure(m);
                 return true;
             },
         .code = ERROR_BAD_PATHNAME,
         .subject = L"C:\\ProgramData",
         .reason = L"it is not on a fixed drive"},
        {.name = "ProgramData as a link",
         .setUp =
             [](CacheLayoutTest& t) {
                 t.makeElsewhere();
                 EXPECT_EQ(::rmdir(t.host(L"C:\\ProgramData").c_str()), 0);
                 t.linkToElsewhere(L"C:\\ProgramData");
                 return true;
             },
         .subject = L"C:\\ProgramData",
         .reason = L"it is a reparse point (a link)"},
        {.name = "the cache directory as a link",
         .setUp = [](CacheLayoutTest& t) { return t.chainWithLinkAt(2); },
         .subject = kCacheDir,
         .reason = L"it is a reparse point (a link)"},
        {.name = "a file as the cache root",
         .setUp =
             [](CacheLayoutTest& t) {
                 EXPECT_EQ(::mkdir(t.host(t.productDir()).c_str(), 0700), 0);
                 const int fd = ::open(t.host(t.cacheRoot()).c_str(), O_CREAT | O_WRONLY, 0600);
                 EXPECT_GE(fd, 0);
                 ::close(fd);
                 return true;
             },
         .subject = L"C:\\ProgramData\\Quorvane\\InstallerCache",
         .reason = L"it is not a directory"},
        {.name = "writing for everyone",
         .setUp =
             [](CacheLayoutTest& t) {
                 // The 3 for others is write and execute. The expected reason spells out the
                 // rights that write stands for on a directory and leaves traversal out; S-1-1-0
                 // is the SID of Everyone.
                 t.makeChain(0703);
                 return true;
             },
         .subject = kCacheDir,
         .reason =
             L"an access entry grants FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | "
             L"FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES to S-1-1-0"},
        {.name = "an ordinary user's product directory",
         .setUp =
             [](CacheLayoutTest& t) {
                 if (!needsRoot()) {
                     return false;
                 }
                 EXPECT_EQ(::mkdir(t.host(t.productDir()).c_str(), 0755), 0);
                 // The uid becomes the last part of the owner's SID, so 12345 appears as
                 // S-1-22-1-12345 in the expected reason.
                 EXPECT_EQ(::chown(t.host(t.productDir()).c_str(), kOrdinaryUser, kOrdinaryUser),
                           0);
                 return true;
             },
         .subject = L"C:\\ProgramData\\Quorvane",
         .reason = L"its owner is S-1-22-1-12345, not SYSTEM or Administrators"},
        // Judged through an open without data access, a directory someone holds shut still
        // gets its true reason.
        {.name = "an ordinary user's product directory, held shut",
         .setUp =
             [](CacheLayoutTest& t) {
                 if (!needsRoot()) {
                     return false;
                 }
                 EXPECT_EQ(::mkdir(t.host(t.productDir()).c_str(), 0755), 0);
                 EXPECT_EQ(::chown(t.host(t.productDir()).c_str(), kOrdinaryUser, kOrdinaryUser),
                           0);
                 // The hold must be in place before layOut() runs, hence the fixture member. It
                 // shares nothing, yet the reason expected is the foreign owner and not a sharing
                 // violation.
                 t.heldElsewhere =
                     FileHandle(::CreateFileW(t.productDir().c_str(), GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
                 EXPECT_TRUE(t.heldElsewhere.valid()) << ::GetLastError();
                 return true;
             },
         .subject = L"C:\\ProgramData\\Quorvane",
         .reason = L"its owner is S-1-22-1-12345, not SYSTEM or Administrators"},
        {.name = "an ordinary user's cache directory, held shut",
         .setUp =
             [](CacheLayoutTest& t) {
                 if (!needsRoot()) {
                     return false;
                 }
                 t.makeChain(0755);
                 // Only the last level changes owner; the product directory and the cache root
                 // pass, so the subject has to be the cache directory.
                 EXPECT_EQ(::chown(t.host(t.cacheDir()).c_str(), kOrdinaryUser, kOrdinaryUser), 0);
                 t.heldElsewhere =
                     FileHandle(::CreateFileW(t.cacheDir().c_str(), GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
                 EXPECT_TRUE(t.heldElsewhere.valid()) << ::GetLastError();
                 return true;
             },
         .subject = kCacheDir,
         .reason = L"its owner is S-1-22-1-12345, not SYSTEM or Administrators"},
    };
    // A copy taken before the loop, because the cases replace the machine's settings and each has
    // to start from the original ones.
    const layer::Machine original = settings();
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Each case on a machine as the fixture makes it.
        configure(original);
        // remove_all deletes a link itself and does not follow it, so this also clears a
        // ProgramData that the previous case turned into a link. The directory elsewhere is
        // outside this tree and needs its own call.
        std::filesystem::remove_all(root() + "/ProgramData");
        std::filesystem::remove_all(elsewhere());
        ASSERT_EQ(::mkdir((root() + "/ProgramData").c_str(), 0700), 0);
        if (!r.setUp(*this)) {
            // Leaves out this case alone; GTEST_SKIP would end the whole test and drop the cases
            // after it.
            continue;
        }
        // Paths or a directory handle from the case before must not be taken for results of this
        // one.
        context() = DownloadContext{};
        context().cacheDir = r.cacheDirArg;
        context().statusPath = r.statusArg;
        const std::optional<Failure> failure = test::failureOf(layOut);
        // Ends the test when nothing was refused, since the lines below read through the optional.
        ASSERT_TRUE(failure.has_value());
        // The code stands in the middle: ERROR_ACCESS_DENIED, which is 5, gives "5/5/final", and
        // ERROR_BAD_PATHNAME, which is 161, gives "5/161/final". The first 5 is the same in every
        // case and is not the error code.
        EXPECT_EQ(test::describe(failure), "5/" + std::to_string(r.code) + "/final");
        EXPECT_EQ(failure->subject, r.subject);
        EXPECT_EQ(failure->reason, r.reason);
    }
}

// A second run finds the chain it made and accepts it unchanged.
TEST_F(CacheLayoutTest, SecondRunAcceptsTheChainItMade) {
    // The first pass creates the chain and the second meets it on disk; both have to end with the
    // same owners and modes.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Starts each pass with an empty context, so the second one has nothing from the first but
        // the directories.
        context() = DownloadContext{};
        context().cacheDir = cacheDir();
        context().statusPath = statusIn(cacheDir());
        layOut();
        EXPECT_EQ(context().paths.validatorPath, cacheDir() + L"\\validator.txt");
        checkCreatedChain(*this);
    }
}

}  // namespace
}  // namespace quorvane
