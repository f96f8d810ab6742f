#include "download/single_stream.h"

#include <string>

#include "cache/file_io.h"
#include "common/cancellation.h"
#include "common/failure.h"
#include "http/exchange.h"
#include "http/http_text.h"
#include "http/url_policy.h"
#include "status/status_file.h"

namespace quorvane {

namespace {

// Where one attempt resumes: payload.part, the validator that vouches for what it holds, and
// the offset the request asks from.
struct ResumePoint {
    FileHandle part;
    std::string storedValidator;
    std::uint64_t offset = 0;
};

// The partial file no longer belongs to the entity the server has: start over next time.
void discardPartial(const DownloadJob& job, HANDLE part) {
    truncateFile(part);
    deleteIfPresent(job.paths.validatorPath);
    job.progress.restartAt(0);
}

// The resume decision: after what payload.part holds when a usable validator names its entity
// and it is no longer than the payload; otherwise from zero, with the file emptied.
ResumePoint decideResume(const CachePaths& paths, std::uint64_t expectedSize) {
    ResumePoint resume;
    resume.storedValidator = usableValidator(readSmallText(paths.validatorPath));
    resume.part =
        safeOpen(paths.partPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_SHARE_READ);
    resume.offset = fileSize(resume.part.get());
    if (resume.offset > expectedSize || resume.storedValidator.empty()) {
        truncateFile(resume.part.get());
        resume.offset = 0;
    }
    return resume;
}

// Accepts the answer or throws: returns the number of body bytes it must deliver after
// `resume.offset`, which a 200 resets to zero (payload.part emptied, its validator
// stored).
std::uint64_t acceptAnswer(const DownloadJob& job, const RequestHandles& handles,
                           std::uint32_t status, ResumePoint& resume) {
    const std::uint64_t expectedSize = job.release.expectedSize;
    const std::wstring hostSubject = L"the release host " + job.release.releaseHost;
    if (status == 416) {
        // Only a resumed request can be cured by starting from zero.
        if (resume.offset > 0) {
            discardPartial(job, resume.part.get());
        }
        throwFailure(FailureKind::Network, 100416, resume.offset > 0, hostSubject,
                     L"it answered HTTP status 416: the range asked for is not satisfiable");
    }
    if (status != 200 && status != 206) {
        failForHttpStatus(handles, status);
    }
    // Before anything is emptied or read: an encoded body is not the payload, and what the
    // partial file holds may still resume from another answer.
    checkIdentityEncoding(handles);
    const std::string responseValidator = readEntityValidator(handles.request.get());
    std::uint64_t expectedBody = expectedSize;
    if (status == 206) {
        if (resume.offset == 0) {
            throwFailure(FailureKind::Network, kCodeRangeMismatch, false, hostSubject,
                         L"it answered a request for the whole payload with a range (206)");
        }
        const std::uint64_t last = checkContentRange(handles, resume.offset, expectedSize);
        // A server without validators cannot tell us the entity changed; one with a different
        // validator just did.
        if (!responseValidator.empty() && responseValidator != resume.storedValidator) {
            discardPartial(job, resume.part.get());
            throwFailure(FailureKind::Network, kCodeValidatorChanged, true, hostSubject);
        }
        expectedBody = last - resume.offset + 1;
    } else {
        // The whole entity: the download restarts from zero within this answer.
        truncateFile(resume.part.get());
        resume.offset = 0;
        job.progress.restartAt(0);
    }
    checkContentLength(handles, expectedBody);
    if (status == 200) {
        // Only a validator a resume can use is kept: a stored text too long to read back would
        // fail every later resume.
        writeWholeFile(job.paths.validatorPath, usableValidator(responseValidator));
    }
    return expectedBody;
}

// The transfer: the body goes after `resume.offset`, and the progress follows every block.
void transferBody(const DownloadJob& job, const RequestHandles& handles, const ResumePoint& resume,
                  std::uint64_t expectedBody) {
    setFilePosition(resume.part.get(), resume.offset);
    job.report(kPhaseDownloading, 0, true);
    receiveBody(handles, {resume.part.get(), job.paths.partPath}, expectedBody, checkCancelled,
                [&job, &resume](std::uint64_t received) {
                    job.progress.advanceTo(resume.offset + received);
                    job.report(kPhaseDownloading, 0, false);
                });
    // A 206 that ends before the end of the payload: its bytes stay and the next attempt resumes
    // after them.
    if (resume.offset + expectedBody != job.release.expectedSize) {
        throwFailure(FailureKind::Network, ERROR_HANDLE_EOF, true,
                     L"the release host " + job.release.releaseHost,
                     L"its answer ended before the end of the payload");
    }
}

}  // namespace

void downloadSingleStream(const DownloadJob& job) {
    checkCancelled();
    checkOwnReleaseUrl(job.release);
    RequestHandles handles = openRequest(job.release, false).value();

    ResumePoint resume = decideResume(job.paths, job.release.expectedSize);
    job.progress.restartAt(resume.offset);
    job.report(kPhaseConnecting, 0, true);

    const std::uint32_t status = sendStreamGet(handles, resume.offset, resume.storedValidator);
    checkCancelled();
    const std::uint64_t expectedBody = acceptAnswer(job, handles, status, resume);

    transferBody(job, handles, resume, expectedBody);
    resume.part.reset();
    closeRequest(handles);
}

}  // namespace quorvane
