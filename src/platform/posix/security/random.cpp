// The system's random generator for BCryptGenRandom.

#include <sys/random.h>

#include <cerrno>

#include "platform/posix/security/win32_bcrypt.h"

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG bufferLength,
                         ULONG flags) {
    if (algorithm != nullptr || flags != BCRYPT_USE_SYSTEM_PREFERRED_RNG ||
        (buffer == nullptr && bufferLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // getrandom may deliver fewer bytes than asked for, so each pass continues behind those
    // already written. A length of zero skips the loop and succeeds.
    for (ULONG done = 0; done < bufferLength;) {
        const ssize_t got = ::getrandom(buffer + done, bufferLength - done, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered anything; `done` is unchanged, so
            // the same range is asked for again.
            if (errno == EINTR) {
                continue;
            }
            return STATUS_NOT_SUPPORTED;
        }
        done += static_cast<ULONG>(got);
    }
    return STATUS_SUCCESS;
}
