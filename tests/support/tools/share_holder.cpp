// share-holder MODE PATH: what an unprivileged user can hold on a file or directory that they may
// open for reading, for the tests that prove no such hold can stop a run. MODE is one of
//   exclusive-open   the system's CreateFileW with read access and no sharing at all
//   flock            an exclusive flock on a read-only descriptor
//   deny-read-lock   a read lock on a read-only descriptor at the byte where this build's file
//                    layer marks a handle that denies reading to others
//   read-lock        a read lock on a read-only descriptor over the whole file, every byte
//                    where the layer marks anything included
// Prints "held" once it holds, then keeps the hold until it is killed.
// Prints "refused <error>" and exits 1 when it cannot open PATH.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/base/text.h"
#include "platform/win32.h"

namespace {

// The layer's "denies read" mark: the fourth of its marker bytes, which start 64 bytes below
// the largest offset.
constexpr off_t kDeniesReadMark = 9223372036854775746;

int refused(const std::string& error) {
    std::printf("refused %s\n", error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: share-holder exclusive-open|flock|deny-read-lock|read-lock PATH\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string path = argv[2];
    if (mode == "exclusive-open") {
        const std::wstring windowsPath = L"C:" + quorvane::layer::fromUtf8(path);
        std::wstring backslashed;
        for (const wchar_t c : windowsPath) {
            backslashed += c == L'/' ? L'\\' : c;
        }
        const HANDLE held = ::CreateFileW(backslashed.c_str(), GENERIC_READ, 0, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (held == INVALID_HANDLE_VALUE) {
            return refused(std::to_string(::GetLastError()));
        }
    } else {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return refused(std::strerror(errno));
        }
        if (mode == "flock") {
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                return refused(std::string("flock: ") + std::strerror(errno));
            }
        } else if (mode == "deny-read-lock" || mode == "read-lock") {
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = mode == "read-lock" ? 0 : kDeniesReadMark;
            lock.l_len = mode == "read-lock" ? 0 : 1;
            if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
                return refused(std::string("lock: ") + std::strerror(errno));
            }
        } else {
            std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
            return 2;
        }
    }
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
