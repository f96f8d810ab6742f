#include "platform/posix/files/host_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/ascii_case.h"
#include "platform/posix/base/host_handles.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/base/text.h"
#include "platform/posix/files/win32_files.h"
#include "platform/posix/machine.h"

namespace quorvane::layer {

namespace {

// The entry of `directory` that `name` designates, as NTFS looks it up: the entry spelled
// exactly like `name`, else the one entry equal to it ignoring ASCII case, else `name` itself
// (for creation). A host directory may hold names that differ only in case, which no NTFS
// directory can. Where one of them is spelled exactly as asked, that is the only entry NTFS could
// have given this name, whatever else appeared beside it later; where none is and two or more
// match ignoring case, which one Windows would mean is unknowable, so the lookup is refused
// (false) rather than guessed.
bool lookUp(const std::string& directory, const std::string& name, std::string& entry) {
    entry = name;
    struct stat exact {};
    if (::lstat(hostChild(directory, name).c_str(), &exact) == 0) {
        return true;
    }
    const HostDirectory dir(::opendir(directory.c_str()));
    if (!dir.valid()) {
        // A missing or unreadable directory: the call on the path reports that itself.
        return true;
    }
    int matches = 0;
    while (const dirent* found = ::readdir(dir.get())) {
        if (equalIgnoringAsciiCase(found->d_name, name)) {
            entry = found->d_name;
            ++matches;
        }
    }
    return matches <= 1;
}

// Wildcards, the redirection and quoting characters and control characters are never part of a
// Windows name, although the host would store them.
bool hasForbiddenCharacter(std::wstring_view path) {
    return path.find_first_of(L"?*<>|\"") != std::wstring_view::npos ||
           std::any_of(path.begin(), path.end(), [](wchar_t c) { return c < 32; });
}

}  // namespace

bool toHostPath(std::wstring_view windowsPath, std::string& hostPath) {
    if (windowsPath.empty()) {
        return failed(ERROR_PATH_NOT_FOUND);
    }
    DWORD length = ::GetFullPathNameW(std::wstring(windowsPath).c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return false;
    }
    std::wstring full(length, L'\0');
    length = ::GetFullPathNameW(std::wstring(windowsPath).c_str(), length, full.data(), nullptr);
    if (length == 0) {
        return false;
    }
    full.resize(length);
    if (full.size() < 3 || full[1] != L':' || full[2] != L'\\' || hasForbiddenCharacter(full)) {
        return failed(ERROR_INVALID_NAME);
    }
    const auto drive = machine().drives.find(asciiUpper(full[0]));
    if (drive == machine().drives.end()) {
        return failed(ERROR_PATH_NOT_FOUND);
    }
    std::string host = drive->second.hostRoot;
    std::size_t start = 3;
    while (start < full.size()) {
        std::size_t end = full.find(L'\\', start);
        if (end == std::wstring::npos) {
            end = full.size();
        }
        if (end > start) {
            const std::string component = toUtf8(full.substr(start, end - start));
            std::string name;
            if (!lookUp(host, component, name)) {
                return failed(ERROR_ACCESS_DENIED);
            }
            host = hostChild(host, name);
        }
        start = end + 1;
    }
    hostPath = std::move(host);
    return true;
}

}  // namespace quorvane::layer
