// GetFullPathNameW's two-call convention: asked with too small a buffer it reports the length
// including the terminator and writes nothing; given that much, it writes the path, returns its
// length without the terminator, and that length is never more than it reported. The file part
// points inside the written path. The first input line is the path, the second (optional) the
// current directory of the simulated machine.

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "fuzz/fuzz_input.h"
#include "platform/posix/machine.h"
#include "platform/win32.h"

using quorvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::wstring> lines = quorvane::fuzz::lines(data, size);
    const std::wstring path = lines.empty() ? std::wstring() : lines[0];
    quorvane::layer::Machine machine;
    machine.currentDirectory = lines.size() > 1 ? lines[1] : L"C:\\work\\current";
    // A real process's current directory is an absolute drive path of valid names, with a
    // trailing backslash only at the root.
    const std::wstring& current = machine.currentDirectory;
    const bool drivePath = current.size() >= 3 && std::iswalpha(current[0]) && current[0] < 0x80 &&
                           current[1] == L':' && current[2] == L'\\' &&
                           (current.size() == 3 || current.back() != L'\\');
    const bool validNames =
        drivePath && std::find_if(current.begin() + 3, current.end(), [](wchar_t c) {
                         return c < 0x20 ||
                                std::wstring_view(L"/:*?\"<>|").find(c) != std::wstring_view::npos;
                     }) == current.end();
    if (!validNames) {
        machine.currentDirectory = L"C:\\";
    }
    quorvane::layer::configureMachine(machine);

    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        require(::GetLastError() != ERROR_SUCCESS);
        return 0;
    }
    std::vector<wchar_t> buffer(needed + 1, L'#');
    if (needed > 1) {
        require(::GetFullPathNameW(path.c_str(), needed - 1, buffer.data(), nullptr) == needed);
        require(buffer[0] == L'#');
    }
    LPWSTR filePart = nullptr;
    const DWORD written = ::GetFullPathNameW(path.c_str(), needed, buffer.data(), &filePart);
    require(written + 1 == needed);
    require(buffer[written] == L'\0' && std::wcslen(buffer.data()) == written);
    require(buffer[needed] == L'#');
    if (filePart != nullptr) {
        require(filePart > buffer.data() && filePart < buffer.data() + written);
        require(filePart[-1] == L'\\');
    }
    return 0;
}
