#pragma once

namespace quorvane {

// The download mode: returns 0 when the verified payload is in place as "payload.7z"; every
// other outcome is a thrown Failure or another exception, after the terminal status record
// when the lock was held.
int runDownload(int argc, const wchar_t* const* argv);

}  // namespace quorvane
