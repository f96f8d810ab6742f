#include "cache/file_io.h"

#include "common/failure.h"

namespace quorvane {

void setFilePosition(HANDLE file, std::uint64_t offset) {
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(file, distance, nullptr, FILE_BEGIN)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
}

DWORD readBytes(HANDLE file, void* buffer, DWORD count) {
    DWORD read = 0;
    if (!::ReadFile(file, buffer, count, &read, nullptr)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
    return read;
}

void writeBytes(HANDLE file, const void* buffer, DWORD count) {
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, buffer, count, &written, nullptr);
    if (!ok || written != count) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
}

void flushFile(HANDLE file) {
    if (!::FlushFileBuffers(file)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
}

}  // namespace quorvane
