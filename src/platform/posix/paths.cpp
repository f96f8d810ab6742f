// Full paths and drive types, from the string rules of Windows and the simulated machine's drives.

#include <string>
#include <vector>

#include "platform/posix/last_error.h"
#include "platform/posix/machine.h"
#include "platform/posix/win32_files.h"

namespace quorvane::layer {

namespace {

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool hasDrive(const std::wstring& path) { return path.size() >= 2 && isDriveLetter(path[0]) && path[1] == L':'; }

// Drops the trailing dots and spaces that Windows ignores at the end of a name; a name made
// only of them is kept for the "." and ".." rules.
std::wstring trimmedComponent(const std::wstring& component) {
    if (component == L"." || component == L"..") {
        return component;
    }
    std::size_t end = component.size();
    while (end > 0 && (component[end - 1] == L'.' || component[end - 1] == L' ')) {
        --end;
    }
    return component.substr(0, end);
}

// The absolute form `root` + `rest`, with "." and ".." resolved, empty components collapsed and
// a trailing backslash kept. `root` is "X:\".
std::wstring resolve(const std::wstring& root, const std::wstring& rest) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find(L'\\', start);
        if (end == std::wstring::npos) {
            end = rest.size();
        }
        const std::wstring component = trimmedComponent(rest.substr(start, end - start));
        if (component == L"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!component.empty() && component != L".") {
            parts.push_back(component);
        }
        start = end + 1;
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

// The full Windows path of `input`, whose slashes are already backslashes.
std::wstring fullPath(const std::wstring& input) {
    // Device, long-path and UNC forms are handed on as they are; the callers that care refuse them.
    if (input.starts_with(L"\\\\")) {
        return input;
    }
    const std::wstring current = currentDirectory();
    if (hasDrive(input)) {
        const std::wstring root{input[0], L':', L'\\'};
        std::wstring rest = input.substr(2);
        if (!rest.empty() && rest[0] == L'\\') {
            return resolve(root, rest.substr(1));
        }
        // Relative to the drive's current directory, which is the process's own on that drive
        // and the root on every other.
        if (hasDrive(current) && upper(current[0]) == upper(input[0])) {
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

}  // namespace

}  // namespace quorvane::layer

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (fileName == nullptr || fileName[0] == L'\0') {
        quorvane::layer::fail(ERROR_INVALID_NAME);
        return 0;
    }
    std::wstring input = fileName;
    if (!input.starts_with(L"\\\\?\\")) {
        for (wchar_t& c : input) {
            c = c == L'/' ? L'\\' : c;
        }
    }
    const std::wstring full = quorvane::layer::fullPath(input);
    if (bufferLength <= full.size() || buffer == nullptr) {
        return static_cast<DWORD>(full.size() + 1);
    }
    full.copy(buffer, full.size());
    buffer[full.size()] = L'\0';
    if (filePart != nullptr) {
        const std::size_t slash = full.find_last_of(L'\\');
        const bool named = slash != std::wstring::npos && slash + 1 < full.size();
        *filePart = named ? buffer + slash + 1 : nullptr;
    }
    return static_cast<DWORD>(full.size());
}

UINT GetDriveTypeW(LPCWSTR rootPathName) {
    std::wstring root = rootPathName != nullptr ? rootPathName : quorvane::layer::currentDirectory().substr(0, 3);
    const bool driveRoot = (root.size() == 2 || (root.size() == 3 && (root[2] == L'\\' || root[2] == L'/'))) &&
                           quorvane::layer::hasDrive(root);
    if (!driveRoot) {
        return DRIVE_NO_ROOT_DIR;
    }
    const auto& drives = quorvane::layer::machine().drives;
    const auto drive = drives.find(quorvane::layer::upper(root[0]));
    return drive == drives.end() ? DRIVE_NO_ROOT_DIR : drive->second.type;
}
