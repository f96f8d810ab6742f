// Full paths and drive types, from the string rules of Windows and the simulated machine's drives.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/posix/base/last_error.h"
#include "platform/posix/files/host_paths.h"
#include "platform/posix/files/win32_files.h"
#include "platform/posix/machine.h"

namespace quorvane::layer {

namespace {

bool isDriveLetter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool hasDrive(const std::wstring& path) {
    return path.size() >= 2 && isDriveLetter(path[0]) && path[1] == L':';
}

// The absolute form `root` + `rest`: empty components collapsed, "." and ".." resolved (never
// above `root`), a trailing backslash kept. A name loses one trailing dot inside the path and
// every trailing dot and space at its end, which is how "name." and "name" become the same file.
std::wstring resolve(const std::wstring& root, const std::wstring& rest) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find(L'\\', start);
        if (end == std::wstring::npos) {
            end = rest.size();
        }
        std::wstring component = rest.substr(start, end - start);
        const bool last = end == rest.size();
        start = end + 1;
        if (component.empty() || component == L".") {
            continue;
        }
        if (component == L"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        if (last) {
            while (!component.empty() && (component.back() == L'.' || component.back() == L' ')) {
                component.pop_back();
            }
        } else if (component.back() == L'.') {
            component.pop_back();
        }
        parts.push_back(component);
    }
    std::wstring full = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        full += parts[i];
        if (i + 1 < parts.size()) {
            full += L'\\';
        }
    }
    const bool trailingSeparator = !rest.empty() && rest.back() == L'\\';
    if (trailingSeparator && !parts.empty()) {
        full += L'\\';
    }
    return full;
}

// The length of the "\\server\share\" root of a UNC path, or of the whole path when it has no more.
std::size_t uncRootLength(const std::wstring& path) {
    std::size_t end = path.find(L'\\', 2);
    if (end != std::wstring::npos) {
        end = path.find(L'\\', end + 1);
    }
    return end == std::wstring::npos ? path.size() : end + 1;
}

// The DOS device that the last component of a drive path names, or nothing. The devices answer
// in every directory, also with an extension, trailing spaces before it, or a colon after them.
std::wstring_view deviceNamed(std::wstring_view path) {
    std::wstring_view name = path.substr(path.find_last_of(L'\\') + 1);
    name = name.substr(0, name.find_first_of(L".:"));
    while (!name.empty() && name.back() == L' ') {
        name.remove_suffix(1);
    }
    static constexpr std::wstring_view kFixed[] = {L"CON", L"PRN",    L"AUX",
                                                   L"NUL", L"CONIN$", L"CONOUT$"};
    for (std::wstring_view device : kFixed) {
        if (equalIgnoringAsciiCase(name, device)) {
            return name;
        }
    }
    // COM1 to COM9 and LPT1 to LPT9; there is no port 0.
    const bool port = name.size() == 4 && (equalIgnoringAsciiCase(name.substr(0, 3), L"COM") ||
                                           equalIgnoringAsciiCase(name.substr(0, 3), L"LPT"));
    return port && name[3] >= L'1' && name[3] <= L'9' ? name : std::wstring_view();
}

// The full form of a drive, root-relative or relative path.
std::wstring drivePath(const std::wstring& input) {
    const std::wstring current = currentDirectory();
    if (hasDrive(input)) {
        const std::wstring root{input[0], L':', L'\\'};
        std::wstring rest = input.substr(2);
        if (!rest.empty() && rest[0] == L'\\') {
            return resolve(root, rest.substr(1));
        }
        // Relative to the drive's current directory, which is the process's own on that drive
        // and the root on every other.
        if (hasDrive(current) && asciiUpper(current[0]) == asciiUpper(input[0])) {
            return resolve(current.substr(0, 3), current.substr(3) + L"\\" + rest);
        }
        return resolve(root, rest);
    }
    const std::wstring currentRoot = current.substr(0, 3);
    if (!input.empty() && input[0] == L'\\') {
        return resolve(currentRoot, input.substr(1));
    }
    return resolve(currentRoot, current.substr(3) + L"\\" + input);
}

std::wstring withBackslashes(std::wstring path) {
    for (wchar_t& c : path) {
        c = c == L'/' ? L'\\' : c;
    }
    return path;
}

struct FullPath {
    std::wstring text;
    bool namesFile = true;  // false for a device and for a server without a share
};

// The full Windows path of `input`, whose slashes are already backslashes. Device, long-path and
// UNC forms keep their prefix, so the callers that want a drive path can refuse them.
FullPath resolveFullPath(const std::wstring& input) {
    if (input.starts_with(L"\\\\?\\") || input.starts_with(L"\\\\.\\")) {
        return {resolve(input.substr(0, 4), input.substr(4))};
    }
    if (input.starts_with(L"\\\\")) {
        const std::size_t serverEnd = input.find(L'\\', 2);
        if (serverEnd == std::wstring::npos || serverEnd + 1 == input.size()) {
            return {input, false};
        }
        const std::size_t root = uncRootLength(input);
        std::wstring prefix = input.substr(0, root);
        if (prefix.back() != L'\\') {
            return {prefix};
        }
        return {resolve(prefix, input.substr(root))};
    }
    std::wstring full = drivePath(input);
    const std::wstring_view device = deviceNamed(full);
    if (!device.empty()) {
        return {L"\\\\.\\" + std::wstring(device), false};
    }
    return {std::move(full)};
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (fileName == nullptr || fileName[0] == L'\0') {
        fail(ERROR_INVALID_NAME);
        return 0;
    }
    const auto [full, namesFile] = resolveFullPath(withBackslashes(fileName));
    if (bufferLength <= full.size() || buffer == nullptr) {
        return static_cast<DWORD>(full.size() + 1);
    }
    full.copy(buffer, full.size());
    buffer[full.size()] = L'\0';
    if (filePart != nullptr) {
        const std::size_t slash = full.find_last_of(L'\\');
        const bool named = namesFile && slash != std::wstring::npos && slash + 1 < full.size();
        *filePart = named ? buffer + slash + 1 : nullptr;
    }
    return static_cast<DWORD>(full.size());
}

BOOL SetCurrentDirectoryW(LPCWSTR pathName) {
    std::string host;
    if (pathName == nullptr || !toHostPath(pathName, host)) {
        return FALSE;
    }
    struct stat info {};
    if (::stat(host.c_str(), &info) != 0) {
        return failFromErrno(host);
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(ERROR_DIRECTORY);
    }
    std::wstring full = resolveFullPath(withBackslashes(pathName)).text;
    if (full.size() > 3 && full.back() == L'\\') {
        full.pop_back();
    }
    changeCurrentDirectory(std::move(full));
    return TRUE;
}

UINT GetDriveTypeW(LPCWSTR rootPathName) {
    std::wstring root = rootPathName != nullptr ? rootPathName : currentDirectory().substr(0, 3);
    const bool driveRoot =
        (root.size() == 2 || (root.size() == 3 && (root[2] == L'\\' || root[2] == L'/'))) &&
        hasDrive(root);
    if (!driveRoot) {
        return DRIVE_NO_ROOT_DIR;
    }
    const auto& drives = machine().drives;
    const auto drive = drives.find(quorvane::asciiUpper(root[0]));
    return drive == drives.end() ? DRIVE_NO_ROOT_DIR : drive->second.type;
}
