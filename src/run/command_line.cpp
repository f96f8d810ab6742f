#include "run/command_line.h"

#include <string>
#include <string_view>

#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"

namespace quorvane {

namespace {

constexpr std::wstring_view kCancelEventPrefix = L"Local\\QuorvaneDownloadCancel-";

[[noreturn]] void rejectCommandLine() {
    throwFailure(FailureKind::FileSystem, ERROR_INVALID_PARAMETER, false);
}

bool isHexDigit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

void checkCancelEventName(std::wstring_view name) {
    if (!name.starts_with(kCancelEventPrefix)) {
        rejectCommandLine();
    }
    const std::wstring_view id = name.substr(kCancelEventPrefix.size());
    if (id.empty() || id.size() > 64) {
        rejectCommandLine();
    }
    for (wchar_t c : id) {
        if (!isHexDigit(c)) {
            rejectCommandLine();
        }
    }
}

}  // namespace

void parseDownloadOptions(int argc, const wchar_t* const* argv) {
    DownloadContext& ctx = context();
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            rejectCommandLine();
        }
        // Exact code units after a length test: no case folding, no "=value", no abbreviation.
        const std::wstring_view option = argv[i];
        if (option == L"--cache-dir") {
            ctx.cacheDir = argv[i + 1];
        } else if (option == L"--status") {
            ctx.statusPath = argv[i + 1];
        } else if (option == L"--cancel-event") {
            ctx.cancelEventName = argv[i + 1];
        } else {
            rejectCommandLine();
        }
    }
    const ReleaseDescriptor& release = descriptor();
    if (ctx.cacheDir.empty() || ctx.statusPath.empty() || ctx.cancelEventName.empty() ||
        release.expectedDigest.size() != 64 || release.expectedSize == 0) {
        rejectCommandLine();
    }
    checkCancelEventName(ctx.cancelEventName);
}

}  // namespace quorvane
