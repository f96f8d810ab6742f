#include "run/failure_line.h"

#include <cstdint>
#include <string_view>

#include "platform/win32.h"

namespace quorvane {

namespace {

// Where the raise site named nothing, the broad area the kind stands for; the local failures
// raised without a subject are those of the cache directory's chain.
std::wstring_view defaultSubject(FailureKind kind) {
    // The returned views point at string literals, so they stay valid after the call. File system
    // failures take the default branch.
    switch (kind) {
        case FailureKind::Cancelled:
            return L"the download";
        case FailureKind::Network:
            return L"the release host";
        case FailureKind::Verification:
            return L"the downloaded payload";
        case FailureKind::Configuration:
            return L"the address";
        default:
            return L"the cache directory";
    }
}

// The codes this program raises or meets, in plain words.
std::wstring codeMeaning(std::uint32_t code) {
    if (code > 100000 && code < 200000) {
        return L"it answered HTTP status " + std::to_wstring(code - 100000);
    }
    switch (code) {
        case ERROR_INVALID_FUNCTION:
            return L"the hashing service failed";
        case ERROR_FILE_NOT_FOUND:
            return L"it does not exist";
        case ERROR_PATH_NOT_FOUND:
            return L"the path does not exist";
        case ERROR_ACCESS_DENIED:
            return L"access is denied, or it is not what the program may safely use";
        case ERROR_INVALID_HANDLE:
            return L"the handle is invalid";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return L"there is not enough memory";
        case ERROR_INVALID_DATA:
            return L"its size or content is not what the program expects";
        case ERROR_WRITE_PROTECT:
            return L"the medium is write-protected";
        case ERROR_CRC:
            return L"its SHA-256 is not the one the program was built for";
        case ERROR_SHARING_VIOLATION:
            return L"another process has it open";
        case ERROR_HANDLE_EOF:
            return L"the data ended before every expected byte arrived";
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return L"a file of that name already exists";
        case ERROR_INVALID_PARAMETER:
            return L"it is not valid";
        case ERROR_DISK_FULL:
            return L"the disk is full";
        case ERROR_DIR_NOT_EMPTY:
            return L"the directory is not empty";
        case ERROR_BAD_PATHNAME:
            return L"it or the status file is not at the path the program expects";
        case ERROR_FILENAME_EXCED_RANGE:
            return L"the name is too long";
        case ERROR_UNHANDLED_EXCEPTION:
            return L"an unexpected error";
        case ERROR_CANCELLED:
            return L"the setup program cancelled it";
        case ERROR_IO_DEVICE:
            return L"the device reported an input/output error";
        case ERROR_INVALID_OWNER:
            return L"the program may not make SYSTEM or Administrators the owner: run it as SYSTEM "
                   L"or as an elevated administrator";
        case ERROR_TIMEOUT:
            return L"the transfer took longer than its limit of 30 minutes";
        case ERROR_WINHTTP_TIMEOUT:
            return L"it did not answer in time";
        case ERROR_WINHTTP_INVALID_URL:
            return L"it is not a valid URL";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return L"its scheme is neither http nor https";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return L"its name could not be resolved";
        case ERROR_WINHTTP_INVALID_OPTION:
            return L"the HTTP stack refused an option";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return L"no connection could be made to it";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return L"the connection to it failed or was reset";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return L"its answer is not valid HTTP";
        case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
            return L"the head of its answer is larger than 64 KiB";
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return L"its certificate does not match its name";
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return L"its certificate is not issued by a trusted authority";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_FAILURE:
            // WinHTTP gives these codes for any failed handshake, the certificate's or not; the
            // exchange names the cause where WinHTTP told it.
            return L"the secure connection to it could not be set up: the TLS handshake failed "
                   L"(it may not speak TLS 1.2, or this machine may not trust its certificate for "
                   L"its name)";
        case kCodeRangeMismatch:
            return L"its Content-Range does not match the range asked for";
        case kCodeValidatorChanged:
            return L"the payload changed on the host during the download";
        case kCodeBadLength:
            return L"its Content-Length is malformed or not the expected length";
        case kCodeTooMuchData:
            return L"more data arrived than the payload may hold";
        case kCodeBadEncoding:
            return L"it sent the payload with a Content-Encoding other than identity";
        default:
            return L"the system reported error " + std::to_wstring(code);
    }
}

// A character of a caller's path or argument that could end the line or change how a terminal
// or log viewer shows the rest of it: the C0 and C1 controls and DEL (a terminal's escape
// sequences start with ESC or with U+009B), the line and paragraph separators, and the
// bidirectional marks, embeddings, overrides and isolates, which can make one path read as
// another.
bool disturbsTheLine(wchar_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x061C || u == 0x200E || u == 0x200F ||
           u == 0x2028 || u == 0x2029 || (u >= 0x202A && u <= 0x202E) ||
           (u >= 0x2066 && u <= 0x2069);
}

// The text as one line of UTF-8: what disturbs the line becomes '?', and what UTF-16 cannot
// carry (a lone surrogate) becomes U+FFFD, as the system's conversion makes it.
std::string oneLineOfUtf8(std::wstring_view text) {
    std::wstring line(text);
    for (wchar_t& c : line) {
        if (disturbsTheLine(c)) {
            c = L'?';
        }
    }
    if (line.empty()) {
        return {};
    }
    const int length = static_cast<int>(line.size());
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, line.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size <= 0 || ::WideCharToMultiByte(CP_UTF8, 0, line.data(), length, out.data(), size,
                                           nullptr, nullptr) != size) {
        return "?";
    }
    return out;
}

}  // namespace

std::string failureLine(const Failure& failure) {
    std::string line = "quorvane-fetch: ";
    line += oneLineOfUtf8(failure.subject.empty() ? defaultSubject(failure.kind) : failure.subject);
    line += ": ";
    line += oneLineOfUtf8(failure.reason.empty() ? codeMeaning(failure.code) : failure.reason);
    // The exit number is the kind's own value, the same one runProcess returns as the exit status.
    line += " (exit " + std::to_string(static_cast<int>(failure.kind)) + ", code " +
            std::to_string(failure.code) + ")\n";
    return line;
}

}  // namespace quorvane
