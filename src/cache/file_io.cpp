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

namespace {

// A link is opened as itself and never followed.
constexpr DWORD kSafeOpenFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL;
static_assert(kSafeOpenFlags == 0x00200080);
constexpr std::uint64_t kSmallTextLimit = 4096;

[[noreturn]] void throwFileFailure(DWORD code) {
    throwFailure(FailureKind::FileSystem, code, false);
}

}  // namespace

std::wstring joinPath(const std::wstring& directory, const std::wstring& name) {
    return directory + L"\\" + name;
}

bool nameExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

FileHandle safeOpen(const std::wstring& path, DWORD desiredAccess, DWORD creationDisposition,
                    DWORD shareMode) {
    FileHandle file(::CreateFileW(path.c_str(), desiredAccess, shareMode, nullptr,
                                  creationDisposition, kSafeOpenFlags, nullptr));
    if (!file.valid()) {
        throwFileFailure(::GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information)) {
        throwFileFailure(::GetLastError());
    }
    const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((information.dwFileAttributes & refused) != 0 || information.nNumberOfLinks != 1) {
        throwFileFailure(ERROR_ACCESS_DENIED);
    }
    return file;
}

std::uint64_t fileSize(HANDLE file) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        throwFileFailure(::GetLastError());
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::string readSmallText(const std::wstring& path) {
    if (!nameExists(path)) {
        return {};
    }
    const FileHandle file = safeOpen(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    const std::uint64_t size = fileSize(file.get());
    if (size > kSmallTextLimit) {
        throwFileFailure(ERROR_INVALID_DATA);
    }
    // One read: a file that shrank meanwhile gives what it still held.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    bytes.resize(readBytes(file.get(), bytes.data(), static_cast<DWORD>(size)));
    return bytes;
}

void writeWholeFile(const std::wstring& path, const std::string& bytes) {
    const FileHandle file = safeOpen(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    truncateFile(file.get());
    writeBytes(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()));
    flushFile(file.get());
}

void truncateFile(HANDLE file) {
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
        throwFileFailure(::GetLastError());
    }
    if (!::SetEndOfFile(file)) {
        throwFileFailure(::GetLastError());
    }
}

void checkPlainFile(const std::wstring& path) {
    safeOpen(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_SHARE_READ);
}

void deleteIfPresent(const std::wstring& path) {
    if (!nameExists(path)) {
        return;
    }
    checkPlainFile(path);
    if (!::DeleteFileW(path.c_str())) {
        throwFileFailure(::GetLastError());
    }
}

}  // namespace quorvane
