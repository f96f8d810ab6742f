/*
 * Reads, writes, empties and deletes cache files through Win32 calls; a failed call becomes a
 * thrown failure with the system code, except in nameExists, which answers false. Work by name
 * goes through safeOpen, which opens the entry and then judges it through the handle; the
 * whole-file helpers build on that and on the handle functions. Those keep no state of their own:
 * reads and writes go on from the handle's file position, so a caller seeks first where the
 * position matters.
 */
#include "cache/file_io.h"

#include "common/failure.h"

namespace quorvane {

namespace {

// A link is opened as itself and never followed.
constexpr DWORD kSafeOpenFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL;
static_assert(kSafeOpenFlags == 0x00200080);
constexpr std::uint64_t kSmallTextLimit = 4096;
// Windows reports a full disk with either code, by the kind of write that met it.
constexpr DWORD kHandleDiskFull = 39;  // ERROR_HANDLE_DISK_FULL

// `subject` is the file's path where the call knows it, else what was being done to an open
// cache file.
[[noreturn]] void throwFileFailure(DWORD code, std::wstring subject, std::wstring reason = {}) {
    throwFailure(FailureKind::FileSystem, code, false, std::move(subject), std::move(reason));
}

}  // namespace

void setFilePosition(HANDLE file, std::uint64_t offset) {
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(file, distance, nullptr, FILE_BEGIN)) {
        throwFileFailure(::GetLastError(), L"seeking in a cache file");
    }
}

DWORD readBytes(HANDLE file, void* buffer, DWORD count) {
    DWORD read = 0;
    if (!::ReadFile(file, buffer, count, &read, nullptr)) {
        throwFileFailure(::GetLastError(), L"reading a cache file");
    }
    return read;
}

void writeBytes(HANDLE file, const void* buffer, DWORD count, const std::wstring& path,
                std::uint64_t stillNeeded) {
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, buffer, count, &written, nullptr);
    if (ok && written == count) {
        return;
    }
    // With stillNeeded 1000 and 200 bytes written, the message asks for 800 more. A stillNeeded of
    // 0 never exceeds written, so the plain failure is thrown and the unsigned subtraction cannot
    // wrap.
    const DWORD error = ::GetLastError();
    // What part of the block did reach the disk is no longer needed.
    if ((error == ERROR_DISK_FULL || error == kHandleDiskFull) && stillNeeded > written) {
        throwFileFailure(error, path,
                         L"the disk is full: the run still needed at least " +
                             std::to_wstring(stillNeeded - written) + L" more bytes on it");
    }
    throwFileFailure(error, path);
}

void flushFile(HANDLE file, const std::wstring& path) {
    if (!::FlushFileBuffers(file)) {
        throwFileFailure(::GetLastError(), path);
    }
}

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
        // Read first, because building the failure's strings may call into the system and
        // overwrite the code.
        const DWORD error = ::GetLastError();
        throwFileFailure(
            error, path,
            error == ERROR_SHARING_VIOLATION ? L"another process has it open" : std::wstring());
    }
    // The checks ask the open handle rather than the path, so they describe the very object the
    // caller will use, even if the name is replaced meanwhile.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information)) {
        throwFileFailure(::GetLastError(), path);
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throwFileFailure(ERROR_ACCESS_DENIED, path, L"it is a directory, not a plain file");
    }
    // kSafeOpenFlags opened the link itself, so its own attributes show here; a followed link
    // would show its target's.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throwFileFailure(ERROR_ACCESS_DENIED, path,
                         L"it is a reparse point (a link), which the program never follows");
    }
    // With a second name, a write here would also change a file that is reached from elsewhere.
    if (information.nNumberOfLinks != 1) {
        throwFileFailure(ERROR_ACCESS_DENIED, path,
                         L"it has " + std::to_wstring(information.nNumberOfLinks) +
                             L" names (hard links), not one");
    }
    return file;
}

std::uint64_t fileSize(HANDLE file) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        throwFileFailure(::GetLastError(), L"reading the size of a cache file");
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::string readSmallText(const std::wstring& path) {
    if (!nameExists(path)) {
        return {};
    }
    const FileHandle file = safeOpen(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    const std::uint64_t size = fileSize(file.get());
    // Checked before the allocation, so the buffer stays small and the cast to DWORD below loses
    // nothing.
    if (size > kSmallTextLimit) {
        throwFileFailure(ERROR_INVALID_DATA, path, L"it is larger than 4096 bytes");
    }
    // One read: a file that shrank meanwhile gives what it still held.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    bytes.resize(readBytes(file.get(), bytes.data(), static_cast<DWORD>(size)));
    return bytes;
}

void writeWholeFile(const std::wstring& path, const std::string& bytes) {
    // OPEN_ALWAYS keeps existing content until safeOpen has accepted the file; CREATE_ALWAYS would
    // empty it during the open, before the kind checks.
    const FileHandle file = safeOpen(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    truncateFile(file.get());
    // Only this file's bytes are known here, not what the run still had to write.
    writeBytes(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), path, 0);
    flushFile(file.get(), path);
}

void truncateFile(HANDLE file) {
    // SetEndOfFile cuts at the current position, so the seek must come first.
    setFilePosition(file, 0);
    if (!::SetEndOfFile(file)) {
        throwFileFailure(::GetLastError(), L"emptying a cache file");
    }
}

void checkPlainFile(const std::wstring& path) {
    // The returned handle is a temporary that closes as this statement ends, so it cannot stand in
    // the way of the delete or replacement that follows.
    safeOpen(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_SHARE_READ);
}

void deleteIfPresent(const std::wstring& path) {
    if (!nameExists(path)) {
        return;
    }
    checkPlainFile(path);
    if (!::DeleteFileW(path.c_str())) {
        throwFileFailure(::GetLastError(), path);
    }
}

}  // namespace quorvane
