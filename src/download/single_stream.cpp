#include "download/single_stream.h"

#include <string>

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

// What one attempt starts from: payload.part, the validator that vouches for what it holds, and
// the offset the request asks from.
struct Attempt {
    FileHandle part;
    std::string storedValidator;
    std::uint64_t resumeOffset = 0;
};

// The partial file no longer belongs to the entity the server has: start over next time.
void discardPartial(DownloadContext& ctx, HANDLE part) {
    truncateFile(part);
    deleteIfPresent(ctx.validatorPath);
    ctx.bytesDone = 0;
}

// The resume decision: after what payload.part holds when a usable validator names its entity
// and it is no longer than the payload; otherwise from zero, with the file emptied.
Attempt decideResume(const DownloadContext& ctx, std::uint64_t expectedSize) {
    Attempt attempt;
    attempt.storedValidator = usableValidator(readSmallText(ctx.validatorPath));
    attempt.part =
        safeOpen(ctx.partPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    attempt.resumeOffset = fileSize(attempt.part.get());
    if (attempt.resumeOffset > expectedSize || attempt.storedValidator.empty()) {
        truncateFile(attempt.part.get());
        attempt.resumeOffset = 0;
    }
    return attempt;
}

// Accepts the answer or throws: returns the number of body bytes it must deliver after
// `attempt.resumeOffset`, which a 200 resets to zero (payload.part emptied, its validator
// stored).
std::uint64_t acceptAnswer(DownloadContext& ctx, HINTERNET request, std::uint32_t status,
                           Attempt& attempt, std::uint64_t expectedSize) {
    if (status == 416) {
        // Only a resumed request can be cured by starting from zero.
        if (attempt.resumeOffset > 0) {
            discardPartial(ctx, attempt.part.get());
        }
        throwFailure(FailureKind::Network, 100416, attempt.resumeOffset > 0,
                     L"the release host " + descriptor().releaseHost,
                     L"it answered HTTP status 416: the range asked for is not satisfiable");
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
        if (attempt.resumeOffset == 0) {
            throwFailure(FailureKind::Network, kCodeRangeMismatch, false,
                         L"the release host " + descriptor().releaseHost,
                         L"it answered a request for the whole payload with a range (206)");
        }
        const std::uint64_t last = checkContentRange(request, attempt.resumeOffset, expectedSize);
        // A server without validators cannot tell us the entity changed; one with a different
        // validator just did.
        if (!responseValidator.empty() && responseValidator != attempt.storedValidator) {
            discardPartial(ctx, attempt.part.get());
            throwFailure(FailureKind::Network, kCodeValidatorChanged, true,
                         L"the release host " + descriptor().releaseHost);
        }
        expectedBody = last - attempt.resumeOffset + 1;
    } else {
        // The whole entity: the download restarts from zero within this answer.
        truncateFile(attempt.part.get());
        attempt.resumeOffset = 0;
        ctx.bytesDone = 0;
        ctx.speedBaseBytes = 0;
    }
    checkContentLength(request, expectedBody);
    if (status == 200) {
        // Only a validator a resume can use is kept: a stored text too long to read back would
        // fail every later attempt.
        writeWholeFile(ctx.validatorPath, usableValidator(responseValidator));
    }
    return expectedBody;
}

// The transfer: the body goes after `attempt.resumeOffset`, and bytesDone follows every block.
void transferBody(DownloadContext& ctx, HINTERNET request, const Attempt& attempt,
                  std::uint64_t expectedBody, std::uint64_t expectedSize) {
    setFilePosition(attempt.part.get(), attempt.resumeOffset);
    writeStatus(kPhaseDownloading, 0, true);
    receiveBody(request, attempt.part.get(), expectedBody, checkCancelled,
                [&ctx, &attempt](std::uint64_t received) {
                    ctx.bytesDone = attempt.resumeOffset + received;
                    writeStatus(kPhaseDownloading, 0, false);
                });
    // A 206 that ends before the end of the payload: its bytes stay and the next attempt resumes
    // after them.
    if (ctx.bytesDone != expectedSize) {
        throwFailure(FailureKind::Network, ERROR_HANDLE_EOF, true,
                     L"the release host " + descriptor().releaseHost,
                     L"its answer ended before the end of the payload");
    }
}

}  // namespace

void downloadSingleStream() {
    DownloadContext& ctx = context();
    const std::uint64_t expectedSize = descriptor().expectedSize;
    checkCancelled();
    checkReleaseUrl(descriptor().releaseUrl, descriptor());
    RequestHandles handles = openRequest(false).value();
    const HINTERNET request = handles.request.get();

    Attempt attempt = decideResume(ctx, expectedSize);
    startRateWindow(attempt.resumeOffset);
    writeStatus(kPhaseConnecting, 0, true);

    const std::uint32_t status =
        sendStreamGet(handles, attempt.resumeOffset, attempt.storedValidator);
    checkCancelled();
    const std::uint64_t expectedBody = acceptAnswer(ctx, request, status, attempt, expectedSize);

    transferBody(ctx, request, attempt, expectedBody, expectedSize);
    attempt.part.reset();
    closeRequest(handles);
}

}  // namespace quorvane
