#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "platform/win32.h"

namespace quorvane {

// Writes texts to one standard handle from a thread of its own, so that a reader that stalls,
// goes away or was never there costs texts, never the caller's time. Texts go out in the order
// they were offered; when the reader falls behind by more than a few, the oldest unwritten ones
// are dropped. The writer thread is detached and the object is never destroyed: a thread blocked
// in a write must neither hold the process at its end nor outlive what it uses.
class StreamWriter {
  public:
    explicit StreamWriter(DWORD standardHandle) : standardHandle_(standardHandle) {}
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Queues `text` and returns without waiting for the write. Never throws: a text that cannot
    // be queued, or a writer thread that cannot be started, is a dropped text.
    void offer(std::string text) noexcept;
    // Waits at most `timeoutMs` until every queued text has been written (or its write failed);
    // true when none is left. Never throws.
    bool waitUntilWritten(DWORD timeoutMs) noexcept;

  private:
    void run();
    void writeOut(const std::string& text) const;

    const DWORD standardHandle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queued_;
    bool writing_ = false;
    bool started_ = false;
    bool unavailable_ = false;  // the thread could not be started: everything is dropped
};

// The process's standard output, which carries the status records, and its standard error.
StreamWriter& standardOutput();
StreamWriter& standardError();

}  // namespace quorvane
