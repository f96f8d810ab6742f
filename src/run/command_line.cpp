#include "run/command_line.h"

#include <string>
#include <string_view>

#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"
#include "common/setup_interface.h"

namespace quorvane {

namespace {

[[noreturn]] void rejectCommandLine() {
    throwFailure(FailureKind::FileSystem, ERROR_INVALID_PARAMETER, false);
}

void checkCancelEventName(std::wstring_view name) {
    if (!isCancelEventName(name)) {
        rejectCommandLine();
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
