#include "download/single_stream.h"

#include <vector>

#include "cache/file_io.h"
#include "common/cancellation.h"
#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"
#include "http/exchange.h"
#include "http/http_text.h"
#include "http/url_policy.h"
#include "status/status_file.h"

namespace quorvane {

namespace {

constexpr DWORD kReadBufferSize = 65536;

// The partial file no longer belongs to the entity the server has: start over next time.
void discardPartial(HANDLE part) {
    truncateFile(part);
    deleteIfPresent(context().validatorPath);
    context().bytesDone = 0;
}

}  // namespace

void downloadSingleStream() {
    DownloadContext& ctx = context();
    const std::uint64_t expectedSize = descriptor().expectedSize;
    checkCancelled();
    checkReleaseUrl(descriptor().releaseUrl, descriptor());
    RequestHandles handles = openRequest(false);
    const HINTERNET request = handles.request.get();

    const std::string storedValidator = usableValidator(readSmallText(ctx.validatorPath));
    FileHandle part = safeOpen(ctx.partPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    std::uint64_t resumeOffset = fileSize(part.get());
    if (resumeOffset > expectedSize || storedValidator.empty()) {
        truncateFile(part.get());
        resumeOffset = 0;
    }
    startRateWindow(resumeOffset);
    writeStatus("connecting", 0, true);

    const std::uint32_t status = sendStreamGet(handles, resumeOffset, storedValidator);
    checkCancelled();
    if (status == 416) {
        // Only a resumed request can be cured by starting from zero.
        if (resumeOffset > 0) {
            discardPartial(part.get());
        }
        throwFailure(FailureKind::Network, 100416, resumeOffset > 0);
    }
    if (status != 200 && status != 206) {
        failForHttpStatus(status);
    }
    // Before anything is emptied or read: an encoded body is not the payload, and what the
    // partial file holds may still resume from another answer.
    checkIdentityEncoding(request);
    const std::string responseValidator = readEntityValidator(request);
    std::uint64_t expectedBody = expectedSize;
    if (status == 206) {
        std::uint64_t last = 0;
        if (resumeOffset == 0 ||
            !parseContentRange(queryHeaderText(request, WINHTTP_QUERY_CONTENT_RANGE), resumeOffset, expectedSize, last)) {
            throwFailure(FailureKind::Network, kCodeRangeMismatch, false);
        }
        // A server without validators cannot tell us the entity changed; one with a different
        // validator just did.
        if (!responseValidator.empty() && responseValidator != storedValidator) {
            discardPartial(part.get());
            throwFailure(FailureKind::Network, kCodeValidatorChanged, true);
        }
        expectedBody = last - resumeOffset + 1;
    } else {
        // The whole entity: the download restarts from zero within this answer.
        truncateFile(part.get());
        resumeOffset = 0;
        ctx.bytesDone = 0;
        ctx.speedBaseBytes = 0;
    }
    const std::wstring contentLength = queryHeaderText(request, WINHTTP_QUERY_CONTENT_LENGTH);
    std::uint64_t announced = 0;
    if (!contentLength.empty() && (!parseDecimalU64(contentLength, announced) || announced != expectedBody)) {
        throwFailure(FailureKind::Network, kCodeBadLength, false);
    }
    if (status == 200) {
        // Only a validator a resume can use is kept: a stored text too long to read back would
        // fail every later attempt.
        writeWholeFile(ctx.validatorPath, usableValidator(responseValidator));
    }
    setFilePosition(part.get(), resumeOffset);

    writeStatus("downloading", 0, true);
    const std::uint64_t transferStart = ::GetTickCount64();
    checkCancelled();
    std::vector<std::byte> buffer(kReadBufferSize);
    std::uint64_t received = 0;
    for (;;) {
        const DWORD count = readBody(request, buffer.data(), kReadBufferSize);
        if (count == 0) {
            break;
        }
        if (received + count > expectedBody || ctx.bytesDone + count > expectedSize) {
            throwFailure(FailureKind::Verification, kCodeTooMuchData, false);
        }
        writeBytes(part.get(), buffer.data(), count);
        ctx.bytesDone += count;
        writeStatus("downloading", 0, false);
        checkCancelled();
        checkTransferTime(transferStart);
        received += count;
    }
    flushFile(part.get());
    // A 206 that ends before the end of the payload lands here too: its bytes stay and the next
    // attempt resumes after them.
    if (received != expectedBody || ctx.bytesDone != expectedSize) {
        throwFailure(FailureKind::Network, ERROR_HANDLE_EOF, true);
    }
    part.reset();
    closeRequest(handles);
}

}  // namespace quorvane
