#include "run/download_run.h"

#include "common/download_context.h"
#include "common/failure.h"
#include "run/command_line.h"

namespace quorvane {

namespace {

void openCancelEvent() {
    DownloadContext& ctx = context();
    const HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, ctx.cancelEventName.c_str());
    if (event == nullptr) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
    ctx.cancelEvent.reset(event);
}

}  // namespace

int runDownload(int argc, const wchar_t* const* argv) {
    parseDownloadOptions(argc, argv);
    openCancelEvent();
    // The rest of the run is not built yet; stop here rather than report work not done.
    throwFailure(FailureKind::FileSystem, ERROR_CALL_NOT_IMPLEMENTED, false);
}

}  // namespace quorvane
