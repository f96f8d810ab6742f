// Named events live in /dev/shm, which every user may write: whatever sits under an event's name
// there must be judged before it is used, and refused with a Windows error, never followed into,
// mapped beyond its end or mistaken for the event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "support/sddl.h"

namespace quorvane {
namespace {

// A uid that differs from root and from the account running the tests; files are given to it with
// chown, which takes root. The SID S-1-22-1-12345 in the descriptor cases names this same uid.
constexpr uid_t kOtherUser = 12345;
// Neither 0 nor one of the error codes the tests expect, so a result that was never filled in
// cannot pass for a real one.
constexpr DWORD kNotTried = 0xFFFF;

// A name of this process and test, and the file that stands for it in /dev/shm.
class NamedEventTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id keeps parallel runs apart and the test name keeps tests within one run
        // apart, since /dev/shm is shared by the whole machine.
        suffix_ = std::to_string(::getpid()) + "-" + test;
        // Widening byte by byte is enough because the suffix holds only digits, a hyphen and a C++
        // identifier, all ASCII.
        name_ = L"Local\\QuorvaneSquat-" + std::wstring(suffix_.begin(), suffix_.end());
        // Must match the file the layer derives from name_, where the backslash after Local turns
        // into %5C. The tests plant files at this path and inspect it, so a mismatch would have
        // them look beside the event.
        objectPath_ = "/dev/shm/sem.quorvane-event-Local%5CQuorvaneSquat-" + suffix_;
        ::unlink(objectPath_.c_str());
        ::rmdir(objectPath_.c_str());
    }
    // A test may leave a file, a link or a directory here. Each of the two calls fails without
    // effect on the kind the other one removes, so neither result is checked.
    void TearDown() override {
        ::unlink(objectPath_.c_str());
        ::rmdir(objectPath_.c_str());
    }

    std::string suffix_;
    std::wstring name_;
    std::string objectPath_;
};

// A file of `size` bytes whose first 4-byte word is `value`: the layout of an unnamed-count
// semaphore on this platform, so that value 1 is a signalled event.
void writeObject(const std::string& path, std::size_t size, std::uint32_t value, mode_t mode) {
    // O_EXCL fails on anything already at the path, a symbolic link included, so the path must be
    // free before each call and nothing is written through a leftover.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    std::vector<unsigned char> bytes(size, 0);
    // An empty file has no room for the value. With half an event's size the word still fits: 32
    // bytes would give 16, so a too short file still begins with a signalled count.
    if (size >= sizeof value) {
        std::memcpy(bytes.data(), &value, sizeof value);
    }
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The mode given to open is cut by the umask, so the exact bits are set afterwards: 0666 under
    // a umask of 022 would otherwise come out as 0644 and miss the case being tested.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

// Travels from child to parent as raw bytes through a pipe, so it must stay trivially copyable: no
// strings, pointers or containers.
struct Outcome {
    bool exited = false;  // false: the child died of a signal
    int signal = 0;
    DWORD openError = kNotTried;    // of OpenEventW, 0 when it opened
    DWORD createError = kNotTried;  // of CreateEventW, 0 when it returned a handle
    DWORD createLastError = kNotTried;
    bool sawCancel = false;  // a handle it got was signalled
};

// OpenEventW and CreateEventW of `name` in a child process, so that a crash shows as such.
Outcome tryInChild(const std::wstring& name) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    // The child leaves through _exit on its only path, so it never returns into the test runner,
    // runs the fixture's TearDown or flushes output buffers inherited from the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        Outcome outcome;
        const HANDLE opened = ::OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        outcome.openError = opened == nullptr ? ::GetLastError() : 0;
        if (opened != nullptr) {
            // A timeout of 0 only polls, so an unsignalled event does not hold up the child. The
            // flag gathers both handles: it is set if either the opened or the created one was
            // signalled.
            outcome.sawCancel |= ::WaitForSingleObject(opened, 0) == WAIT_OBJECT_0;
            ::CloseHandle(opened);
        }
        ::SetLastError(ERROR_INVALID_FUNCTION);
        const HANDLE created = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        // Read before any other call can change it, and kept even on success, because CreateEventW
        // reports an existing event as a valid handle plus ERROR_ALREADY_EXISTS. The value set
        // just before the call shows whether it wrote a last error at all.
        outcome.createLastError = ::GetLastError();
        outcome.createError = created == nullptr ? outcome.createLastError : 0;
        if (created != nullptr) {
            outcome.sawCancel |= ::WaitForSingleObject(created, 0) == WAIT_OBJECT_0;
            ::CloseHandle(created);
        }
        const bool written = ::write(pipeFds[1], &outcome, sizeof outcome) == sizeof outcome;
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    Outcome outcome;
    // The parent has closed its own write end by now, so a child that dies without writing gives
    // end of file here instead of a read that waits forever. The result is far smaller than a
    // pipe's buffer, so the child can write it before the parent waits for it.
    const bool read = ::read(pipeFds[0], &outcome, sizeof outcome) == sizeof outcome;
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashed after writing would still have delivered a full result; it is thrown
    // away so that only the signal is reported.
    if (WIFSIGNALED(status)) {
        outcome = Outcome{};
        outcome.signal = WTERMSIG(status);
    } else {
        outcome.exited = read;
    }
    return outcome;
}

TEST_F(NamedEventTest, WhateverSitsUnderTheNameIsRefusedUnlessItIsAnEventOfOurs) {
    const bool root = ::geteuid() == 0;
    // A genuine signalled event of this process, for links to lead to.
    const std::wstring targetName = name_ + L"-target";
    const std::string targetPath = objectPath_ + "-target";
    // Created signalled, so that a link followed by mistake shows up as sawCancel in the child and
    // not merely as a handle that opened.
    const EventHandle target(::CreateEventW(nullptr, TRUE, TRUE, targetName.c_str()));
    ASSERT_TRUE(target.valid()) << ::GetLastError();
    struct stat targetInfo {};
    ASSERT_EQ(::stat(targetPath.c_str(), &targetInfo), 0) << targetPath;
    // Measured from a real event instead of assumed, so that a planted file of this size is wrong
    // only in its owner, mode or link count.
    const std::size_t eventSize = static_cast<std::size_t>(targetInfo.st_size);

    struct Case {
        const char* name;
        // Puts the object at the path. It may stop on a fatal assertion, which ends only the
        // function it stands in.
        std::function<void(const std::string& path)> plant;
        DWORD error;
        bool needsRoot;
    };
    // A regular file with the wrong owner, write access for group or others, or a second link
    // expects ERROR_ACCESS_DENIED; a wrong type or size expects ERROR_INVALID_HANDLE. The other
    // user's empty file is wrong both ways and expects the former, so ownership has to be judged
    // before size. Root can open even the 0600 file of another user, so that refusal must come
    // from the owner check and not from the kernel.
    const std::vector<Case> cases{
        {"another user's semaphore, signalled and writable by everyone",
         [&](const std::string& path) {
             writeObject(path, eventSize, 1, 0666);
             ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
         },
         ERROR_ACCESS_DENIED, true},
        {"another user's semaphore, signalled, for its owner only",
         [&](const std::string& path) {
             writeObject(path, eventSize, 1, 0600);
             ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
         },
         ERROR_ACCESS_DENIED, true},
        {"another user's empty file writable by everyone",
         [&](const std::string& path) {
             writeObject(path, 0, 0, 0666);
             ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
         },
         ERROR_ACCESS_DENIED, true},
        {"our own semaphore, writable by everyone",
         [&](const std::string& path) { writeObject(path, eventSize, 1, 0666); },
         ERROR_ACCESS_DENIED, false},
        {"our own semaphore, writable by the group",
         [&](const std::string& path) { writeObject(path, eventSize, 1, 0620); },
         ERROR_ACCESS_DENIED, false},
        {"a second link of a signalled event",
         [&](const std::string& path) { ASSERT_EQ(::link(targetPath.c_str(), path.c_str()), 0); },
         ERROR_ACCESS_DENIED, false},
        {"an empty file", [&](const std::string& path) { writeObject(path, 0, 0, 0600); },
         ERROR_INVALID_HANDLE, false},
        {"a file shorter than a semaphore",
         [&](const std::string& path) { writeObject(path, eventSize / 2, 1, 0600); },
         ERROR_INVALID_HANDLE, false},
        {"a file longer than a semaphore",
         [&](const std::string& path) { writeObject(path, eventSize * 2, 1, 0600); },
         ERROR_INVALID_HANDLE, false},
        {"a symbolic link to a signalled event",
         [&](const std::string& path) {
             ASSERT_EQ(::symlink(targetPath.c_str(), path.c_str()), 0);
         },
         ERROR_INVALID_HANDLE, false},
        {"a dangling symbolic link",
         [&](const std::string& path) {
             ASSERT_EQ(::symlink((path + "-nowhere").c_str(), path.c_str()), 0);
         },
         ERROR_INVALID_HANDLE, false},
        {"a directory", [&](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         ERROR_INVALID_HANDLE, false},
        {"a FIFO, which must not block the open",
         [&](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         ERROR_INVALID_HANDLE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("not tried without root (needs chown): %s\n", c.name);
            continue;
        }
        // Without this wrapper a failed assertion inside the plant would return only from the
        // lambda, and the case would go on with nothing, or the wrong thing, at the path.
        ASSERT_NO_FATAL_FAILURE(c.plant(objectPath_));
        struct stat before {};
        // lstat looks at the link itself; stat would follow it and fail on the dangling one.
        ASSERT_EQ(::lstat(objectPath_.c_str(), &before), 0);

        const Outcome outcome = tryInChild(name_);
        ASSERT_TRUE(outcome.exited) << "the child died of signal " << outcome.signal;
        EXPECT_EQ(outcome.openError, c.error);
        EXPECT_EQ(outcome.createError, c.error);
        EXPECT_EQ(outcome.createLastError, c.error);
        EXPECT_FALSE(outcome.sawCancel);

        // The squatter's object is neither replaced nor removed.
        struct stat after {};
        ASSERT_EQ(::lstat(objectPath_.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        // The path must be free for the next case, since each plant fails on an existing name, and
        // unlink does not remove a directory.
        if (S_ISDIR(after.st_mode)) {
            ASSERT_EQ(::rmdir(objectPath_.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(objectPath_.c_str()), 0);
        }
    }
}

TEST_F(NamedEventTest, AnEventOfOursOrOfSystemIsOpened) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        mode_t mode;
        bool ownedBySystem;  // the default machine's SYSTEM is uid 0
    };
    // Beside the refused modes 0666 and 0620, the 0644 row marks the limit: others may read an
    // event of ours, but not write it.
    const Case cases[] = {
        {"ours, for the owner only", 0600, false},
        {"ours, readable by everyone", 0644, false},
        {"SYSTEM's, for the owner only", 0600, true},
    };
    const EventHandle model(::CreateEventW(nullptr, TRUE, FALSE, (name_ + L"-model").c_str()));
    ASSERT_TRUE(model.valid());
    struct stat modelInfo {};
    ASSERT_EQ(::stat((objectPath_ + "-model").c_str(), &modelInfo), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ownedBySystem && !root) {
            std::printf("not tried without root (needs chown): %s\n", c.name);
            continue;
        }
        // The count of 1 makes the planted file a signalled event. CreateEventW in the child asks
        // for an unsignalled one, but must join what is there.
        writeObject(objectPath_, static_cast<std::size_t>(modelInfo.st_size), 1, c.mode);
        if (c.ownedBySystem) {
            ASSERT_EQ(::chown(objectPath_.c_str(), 0, 0), 0);
        }
        const Outcome outcome = tryInChild(name_);
        ASSERT_TRUE(outcome.exited) << "the child died of signal " << outcome.signal;
        EXPECT_EQ(outcome.openError, 0u);
        EXPECT_EQ(outcome.createError, 0u);
        EXPECT_EQ(outcome.createLastError, ERROR_ALREADY_EXISTS);
        EXPECT_TRUE(outcome.sawCancel);
        ASSERT_EQ(::unlink(objectPath_.c_str()), 0);
    }
}

TEST_F(NamedEventTest, ANewEventIsAPlainFileForItsOwnerOnlyWhateverTheUmask) {
    // With no umask, a permission bit requested beyond 0600 would stay visible in the file. The
    // old mask is put back right after the creation, before an assertion can return early, because
    // it applies to the whole process.
    const mode_t umask = ::umask(0);
    const EventHandle event(::CreateEventW(nullptr, TRUE, TRUE, name_.c_str()));
    ::umask(umask);
    ASSERT_TRUE(event.valid());
    struct stat info {};
    ASSERT_EQ(::lstat(objectPath_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // An event with a second link is refused, so a new one must not keep another name from its
    // making.
    EXPECT_EQ(info.st_nlink, 1u);
    const Outcome outcome = tryInChild(name_);
    EXPECT_EQ(outcome.openError, 0u);
    EXPECT_TRUE(outcome.sawCancel);
}

// A descriptor decides the new event's owner and whether its owner may open it again; SYSTEM
// (root) passes every mode. Grants to anyone else cannot be given without making an object that
// nobody may trust, and are refused; a null DACL, which names nobody, makes the event its
// owner's alone.
TEST_F(NamedEventTest, ANewEventTakesItsDescriptorAsFarAsTheLayerModelsIt) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        const wchar_t* sddl;
        DWORD error;  // as root
        DWORD errorUnprivileged;
        mode_t mode;  // as root
        bool closedToOthers;
        mode_t modeUnprivileged = 0;  // 0 for an owner that the DACL does not name
    };
    // SYSTEM stands for uid 0, so a grant to it gives root 0600 but leaves an unprivileged owner
    // unnamed, with mode 0. A grant to Administrators beside it is accepted and opens nothing to
    // others. Order counts within a DACL: the deny entry ahead of the same grant yields 0. An
    // empty DACL grants nothing and also gives 0, unlike the null one with 0600.
    const Case cases[] = {
        {"the launcher's: SYSTEM and Administrators only", L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", 0, 0,
         0600, true},
        {"the same with Administrators as owner", L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", 0,
         ERROR_INVALID_OWNER, 0600, true},
        {"an empty DACL", L"D:", 0, 0, 0, true},
        {"the owner denied first", L"D:(D;;GA;;;SY)(A;;GA;;;SY)", 0, 0, 0, true},
        {"a grant to Everyone", L"D:(A;;GA;;;SY)(A;;GR;;;WD)", ERROR_NOT_SUPPORTED,
         ERROR_NOT_SUPPORTED, 0, false},
        {"a grant to another user", L"D:(A;;GA;;;SY)(A;;GA;;;S-1-22-1-12345)", ERROR_NOT_SUPPORTED,
         ERROR_NOT_SUPPORTED, 0, false},
        {"a null DACL", L"D:NO_ACCESS_CONTROL", 0, 0, 0600, true, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LocalMemory<PSECURITY_DESCRIPTOR> descriptor = test::descriptorFromSddl(c.sddl);
        ASSERT_TRUE(descriptor.valid());
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
        ::SetLastError(ERROR_INVALID_FUNCTION);
        // The handle closes at the end of each pass. The next case expects a new event under the
        // same name, so it relies on the name being free again by then.
        const EventHandle event(::CreateEventW(&attributes, TRUE, FALSE, name_.c_str()));
        const DWORD expected = root ? c.error : c.errorUnprivileged;
        if (expected != 0) {
            EXPECT_EQ(event.get(), nullptr);
            EXPECT_EQ(::GetLastError(), expected);
            struct stat info {};
            EXPECT_NE(::lstat(objectPath_.c_str(), &info), 0) << "an object was left behind";
            continue;
        }
        ASSERT_TRUE(event.valid()) << ::GetLastError();
        // ERROR_SUCCESS in place of the value set before the call shows that the event is new and
        // not one joined under this name.
        EXPECT_EQ(::GetLastError(), ERROR_SUCCESS);
        struct stat info {};
        ASSERT_EQ(::lstat(objectPath_.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, root ? c.mode : c.modeUnprivileged);
        // The creator's handle works whatever the mode.
        EXPECT_TRUE(::SetEvent(event.get()));
        EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
        if (root && c.closedToOthers) {
            const pid_t child = ::fork();
            if (child == 0) {
                // The group goes first: once the uid is no longer root, the process may not change
                // its gid. Exit code 100 keeps a failed drop apart from the expected error.
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                    ::_exit(100);
                }
                const HANDLE opened = ::OpenEventW(SYNCHRONIZE, FALSE, name_.c_str());
                ::_exit(opened == nullptr ? static_cast<int>(::GetLastError()) : 0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            // An exit status carries only 8 bits, which is enough for ERROR_ACCESS_DENIED, 5. A
            // child that managed to open the event would exit with 0.
            EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ERROR_ACCESS_DENIED));
        }
    }
}

// Creators racing for one name: exactly one makes the event, every other one gets the same event
// with ERROR_ALREADY_EXISTS, and nobody ever sees a half-made one.
TEST_F(NamedEventTest, CreatorsRacingForANameShareOneEvent) {
    constexpr int kCreators = 8;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Each thread writes only its own slot and the slots are read after the joins, so the
        // arrays need no lock.
        std::array<HANDLE, kCreators> handles{};
        std::array<DWORD, kCreators> errors{};
        // Holds the threads in a spin until all are started, so that their calls overlap;
        // otherwise the first could finish before the last exists.
        std::atomic<bool> go{false};
        std::vector<std::thread> creators;
        for (int i = 0; i < kCreators; ++i) {
            // The index is captured by value because the loop changes it while the threads run;
            // the rest is shared by reference.
            creators.emplace_back([&, i] {
                while (!go.load()) {
                }
                ::SetLastError(ERROR_INVALID_FUNCTION);
                handles[i] = ::CreateEventW(nullptr, TRUE, FALSE, name_.c_str());
                // The last error belongs to the calling thread, so it has to be read here and not
                // after the join.
                errors[i] = ::GetLastError();
            });
        }
        go = true;
        for (std::thread& creator : creators) {
            creator.join();
        }
        int made = 0;
        for (int i = 0; i < kCreators; ++i) {
            ASSERT_NE(handles[i], nullptr) << errors[i];
            EXPECT_TRUE(errors[i] == ERROR_SUCCESS || errors[i] == ERROR_ALREADY_EXISTS)
                << errors[i];
            made += errors[i] == ERROR_SUCCESS ? 1 : 0;
        }
        EXPECT_EQ(made, 1);
        // One handle is set and all are polled: a creator that had got an event of its own would
        // stay unsignalled. The event is manual-reset, so one SetEvent satisfies all eight waits.
        ASSERT_TRUE(::SetEvent(handles[kCreators - 1]));
        for (int i = 0; i < kCreators; ++i) {
            EXPECT_EQ(::WaitForSingleObject(handles[i], 0), WAIT_OBJECT_0) << i;
        }
        for (HANDLE handle : handles) {
            ::CloseHandle(handle);
        }
        ::unlink(objectPath_.c_str());
    }
}

}  // namespace
}  // namespace quorvane
