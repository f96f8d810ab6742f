#pragma once

// The HTTP exchange shared by both engines: the request's header block, sending it, the status,
// response headers, the checks on an answer to a range, the entity validator, and receiving the
// body into a file. Stateless; any thread, on that thread's own RequestHandles.

#include <cstdint>
#include <functional>
#include <string>

#include "http/request_setup.h"

namespace quorvane {

// Sends a GET for bytes first..last (inclusive) with If-Range when `validator` is not empty, and
// returns the status of the answer. Throws Failure{Network}: the system code, retryable, when
// sending or receiving fails; not retryable when the status cannot be read.
std::uint32_t sendRangedGet(RequestHandles& handles, std::uint64_t first, std::uint64_t last,
                            const std::string& validator);

// Sends a GET for the whole entity (offset 0) or for everything from `offset` on with If-Range
// `validator` (never empty then), and returns the status. Throws as sendRangedGet.
std::uint32_t sendStreamGet(RequestHandles& handles, std::uint64_t offset,
                            const std::string& validator);

// The value of a response header; empty when absent or unreadable. Never throws.
std::wstring queryHeaderText(HINTERNET request, DWORD query);

// Checks a 206 answer to a request for bytes first..last of an entity of `expectedSize` bytes:
// Content-Range (200001), Content-Length when present (200003) and Content-Encoding when present
// (200005); each a Failure{Network}, not retryable.
void checkRangeResponse(const RequestHandles& handles, std::uint64_t first, std::uint64_t last,
                        std::uint64_t expectedSize);

// The last offset of the answer's Content-Range, which must start at `first` and fit a payload
// of `payloadSize` bytes (parseContentRange); otherwise, also when the header is absent or comes
// twice with different values, Failure{Network, 200001}, not retryable.
std::uint64_t checkContentRange(const RequestHandles& handles, std::uint64_t first,
                                std::uint64_t payloadSize);

// Throws Failure{Network, 200003}, not retryable, when the answer carries a Content-Length that
// is not the decimal number `length`, or two that differ. An absent one passes, and so do
// repeated equal ones.
void checkContentLength(const RequestHandles& handles, std::uint64_t length);

// Throws Failure{Network, 200005}, not retryable, when any Content-Encoding line of the answer
// names a coding other than identity (or cannot be read): its body would not be the payload's
// bytes.
void checkIdentityEncoding(const RequestHandles& handles);

// The answer's entity validator: a strong ETag, else Last-Modified, as printable ASCII exactly
// as sent; empty when there is none. Never throws.
std::string readEntityValidator(HINTERNET request);

// Reads up to `count` bytes of the response body; 0 at its end. A failed read is
// Failure{Network, <system code>, retryable}.
DWORD readBodyChunk(const RequestHandles& handles, void* buffer, DWORD count);

// One transfer may read its body for at most this long.
inline constexpr std::uint64_t kTransferTimeLimitMs = 1800000;

// The cache file a body goes into, open at `handle`, and what the run must still write to disk
// once this body is in (the merge of a segmented download), for the line a full disk gives.
struct BodyFile {
    HANDLE handle;
    const std::wstring& path;
    std::uint64_t neededAfter = 0;
};

// Receives the whole body into `file` from its current position and flushes it; returns when
// exactly `length` bytes arrived. Every pass, in this order: `checkpoint` (the engine's own
// reasons to stop), the time limit (Failure{Network, 1460, retryable} once kTransferTimeLimitMs
// have passed since the first pass), one read of up to 64 KiB as readBodyChunk, the end of the body
// at a read of 0, Failure{Verification, 200004} when the block would carry the body past
// `length` (nothing of it is written), the write, then `progress` with the bytes received so
// far. A body that ends short is Failure{Network, 38, retryable} after the flush. Whatever fails
// leaves every block written before it in the file; what the callbacks throw passes unchanged.
void receiveBody(const RequestHandles& handles, const BodyFile& file, std::uint64_t length,
                 const std::function<void()>& checkpoint,
                 const std::function<void(std::uint64_t received)>& progress);

// Throws Failure{Network, 100000 + status}, retryable for 408, 429 and 500 and above.
[[noreturn]] void failForHttpStatus(const RequestHandles& handles, std::uint32_t status);

}  // namespace quorvane
