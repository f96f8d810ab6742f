/*
 * A background thread reads the file about once a millisecond and adds each result to a
 * mutex-guarded set, which stop() copies out after joining the thread. Contents that come and go
 * between two polls are missed. wholeRecord() shares no state with the watch and judges a single
 * content.
 */
#include "reliability/status_watch.h"

#include <chrono>
#include <regex>

#include "platform/posix/base/text.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace quorvane::test {

// The thread uses the other members at once, so thread_ must stay declared last: members are
// initialized in declaration order.
StatusWatch::StatusWatch(std::string windowsPath)
    : path_(std::move(windowsPath)), thread_([this] { poll(); }) {}

StatusWatch::~StatusWatch() {
    stop();
}

std::set<std::string> StatusWatch::stop() {
    stop_ = true;
    // The destructor calls stop() again after an explicit stop; joining twice would throw.
    if (thread_.joinable()) {
        thread_.join();
    }
    const std::lock_guard lock(mutex_);
    return seen_;
}

void StatusWatch::poll() {
    const std::wstring path = layer::fromUtf8(path_);
    while (!stop_) {
        read(path);
        ++polls_;
        // The file is closed while the thread sleeps: a reader that kept it open would stand
        // in the way of every replacement.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void StatusWatch::read(const std::wstring& path) {
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return;
    }
    char buffer[1024];
    DWORD got = 0;
    // Takes at most 1024 bytes, so longer contents are cut; a successful read of zero bytes adds
    // an empty string.
    if (::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
        const std::lock_guard lock(mutex_);
        seen_.emplace(buffer, got);
    }
}

bool wholeRecord(const std::string& text) {
    // The third field takes "0" or "100" but not "007"; a cut record or two in a row fail, since
    // regex_match must cover the whole text.
    static const std::regex record(
        "FAC_PROGRESS\\|(connecting|downloading|verifying|complete|retrying|cancelled|error)"
        "\\|(0|[1-9][0-9]*)\\|[0-9]+\\|[0-9]+\\|-?[0-9]+\\|[0-9]+\n");
    return std::regex_match(text, record);
}

}  // namespace quorvane::test
