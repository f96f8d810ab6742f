#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace quorvane::test {

// Polls a status file from a thread of its own while runs go on, the way a launching program
// follows them: each poll opens the file with full sharing (so it never stands in the way of the
// writer's replacement), reads it and closes it. Collects every distinct content it saw.
class StatusWatch {
  public:
    explicit StatusWatch(std::string windowsPath);
    ~StatusWatch();  // stops the thread
    StatusWatch(const StatusWatch&) = delete;
    StatusWatch& operator=(const StatusWatch&) = delete;

    // Stops polling; the contents seen (an absent file is not a content) and the number of polls.
    std::set<std::string> stop();
    unsigned polls() const { return polls_; }

  private:
    void poll();
    void read(const std::wstring& path);
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> polls_{0};
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::thread thread_;
};

// Whether `text` is exactly one whole status record: the seven fields and one line feed.
bool wholeRecord(const std::string& text);

}  // namespace quorvane::test
