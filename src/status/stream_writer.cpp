#include "status/stream_writer.h"

#include <chrono>
#include <thread>
#include <utility>

namespace quorvane {

namespace {

// A reader that takes records as they come never falls this far behind; one that stopped reading
// finds the newest records waiting when it comes back.
constexpr std::size_t kQueueLimit = 8;

}  // namespace

void StreamWriter::offer(std::string text) noexcept {
    try {
        std::unique_lock lock(mutex_);
        if (unavailable_) {
            return;
        }
        if (!started_) {
            try {
                std::thread(&StreamWriter::run, this).detach();
            } catch (...) {
                unavailable_ = true;
                return;
            }
            started_ = true;
        }
        if (queued_.size() == kQueueLimit) {
            queued_.pop_front();
        }
        queued_.push_back(std::move(text));
        lock.unlock();
        changed_.notify_all();
    } catch (...) {
        // Out of memory for the text, or a lock that failed: this text is dropped.
    }
}

bool StreamWriter::waitUntilWritten(DWORD timeoutMs) noexcept {
    try {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return queued_.empty() && !writing_; });
    } catch (...) {
        return false;
    }
}

void StreamWriter::run() {
    for (;;) {
        std::string text;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !queued_.empty(); });
            text = std::move(queued_.front());
            queued_.pop_front();
            writing_ = true;
        }
        writeOut(text);
        {
            const std::lock_guard lock(mutex_);
            writing_ = false;
        }
        changed_.notify_all();
    }
}

// A failed write (a closed pipe, an invalid handle) drops this text; the next one tries again.
void StreamWriter::writeOut(const std::string& text) const {
    const HANDLE handle = ::GetStdHandle(standardHandle_);
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!::WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done),
                         &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

StreamWriter& standardOutput() {
    static StreamWriter* const writer = new StreamWriter(STD_OUTPUT_HANDLE);
    return *writer;
}

StreamWriter& standardError() {
    static StreamWriter* const writer = new StreamWriter(STD_ERROR_HANDLE);
    return *writer;
}

}  // namespace quorvane
