#pragma once

// quorvane-fetch as a setup program runs it: hidden, its standard output and error on pipes of
// the caller's own, read to their end on threads of their own (so that neither can fill and
// hold the program back), and inside a job that ends it when the caller's handle goes, so that
// a setup program torn down never leaves it running.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/setup_interface.h"
#include "platform/unique_handle.h"

namespace quorvane::runner {

// One argument as the C runtime of the child splits it back: quoted, with the backslashes
// before a quote doubled.
std::wstring quoted(const std::wstring& argument);

// The file `name` (kStatusName, kArchiveName) in the cache directory.
std::wstring cacheFile(const std::wstring& cacheDir, const wchar_t* name);

// The download's command line: the status file is kStatusName in the cache directory.
std::wstring downloadCommandLine(const std::wstring& fetchExe, const std::wstring& cacheDir,
                                 const std::wstring& eventName);

// The command line of a mode that is the only option, with its one argument (kCleanupOption,
// kValidateUrlOnlyOption).
std::wstring soleOptionCommandLine(const std::wstring& fetchExe, std::wstring_view option,
                                   const std::wstring& argument);

using JobHandle = UniqueHandle<NullEmptyHandleTraits>;

class FetchProcess {
  public:
    // Starts `fetchExe` with `commandLine`; null and `failure` in plain words when it cannot.
    static std::unique_ptr<FetchProcess> start(const std::wstring& fetchExe,
                                               std::wstring commandLine, std::string& failure);
    // Ends the program if it still runs (the job's close does), then waits for the readers.
    ~FetchProcess();
    FetchProcess(const FetchProcess&) = delete;
    FetchProcess& operator=(const FetchProcess&) = delete;

    HANDLE process() const { return process_.get(); }
    // Waits at most `ms` for the program's end: WAIT_OBJECT_0 once it has ended and both pipes
    // are read to their end, WAIT_TIMEOUT, or WAIT_FAILED.
    DWORD wait(DWORD ms);
    // The records that arrived since the last call, in order.
    std::vector<StatusRecord> takeRecords();
    // The last line the program wrote on its standard error; empty when it wrote none.
    std::string errorLine();
    // The exit status once the program has ended; nothing (with the last error) otherwise.
    std::optional<DWORD> exitStatus() const;
    bool terminate(UINT exitStatus) const;

  private:
    FetchProcess() = default;
    void joinReaders();

    JobHandle job_;
    ProcessHandle process_;
    FileHandle output_;
    FileHandle errors_;
    std::thread recordReader_;
    std::thread errorReader_;
    std::mutex mutex_;
    std::vector<StatusRecord> unseen_;
    std::string errorLine_;
};

}  // namespace quorvane::runner
