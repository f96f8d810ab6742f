/*
 * Forks a child that holds the file open, with two pipes between the processes. The child reports
 * one byte on the first, and the constructor waits for it, so the file is already held when the
 * test goes on. Nothing is written to the second: end() closes it, which ends the child's read.
 */
#include "support/held_by_child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::test {

HeldByChild::HeldByChild(const std::wstring& path, DWORD access, DWORD disposition,
                         DWORD shareMode) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    child_ = ::fork();
    EXPECT_GE(child_, 0);
    if (child_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        const HANDLE file =
            ::CreateFileW(path.c_str(), access, shareMode, nullptr, disposition, 0, nullptr);
        const char opened = file != INVALID_HANDLE_VALUE ? '1' : '0';
        (void)!::write(ready[1], &opened, 1);
        char unused;
        (void)!::read(release[0], &unused, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char opened = '0';
    EXPECT_EQ(::read(ready[0], &opened, 1), 1);
    ::close(ready[0]);
    opened_ = opened == '1';
    EXPECT_TRUE(opened_) << "the child could not open the file";
}

void HeldByChild::end() {
    if (child_ > 0) {
        ::close(release_);
        int status = 0;
        EXPECT_EQ(::waitpid(child_, &status, 0), child_);
        // Makes a later call, such as the destructor's, do nothing.
        child_ = -1;
    }
}

}  // namespace quorvane::test
