#include "fetch_runner/fetch_process.h"

#include <utility>

#include "fetch_runner/failure_text.h"
#include "platform/win32.h"

namespace quorvane::runner {

namespace {

// The program prints short lines; a longer one is no record and is read to its end and dropped.
constexpr std::size_t kLongestLine = 4096;

// A pipe whose write end the program inherits as one of its standard handles; the read end
// stays the caller's own.
struct Pipe {
    FileHandle read;
    FileHandle write;
};

bool makePipe(Pipe& pipe) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, &inheritable, 0)) {
        return false;
    }
    pipe = {FileHandle(read), FileHandle(write)};
    return ::SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0) != FALSE;
}

// The lines of a pipe as they arrive, without their line ends, until every writer has gone.
template <typename OnLine>
void readLines(HANDLE pipe, OnLine onLine) {
    std::string pending;
    bool tooLong = false;  // the rest of the current line is dropped
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, static_cast<DWORD>(sizeof buffer), &got, nullptr)) {
        pending.append(buffer, got);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!std::exchange(tooLong, false)) {
                onLine(line);
            }
        }
        if (pending.size() > kLongestLine) {
            pending.clear();
            tooLong = true;
        }
    }
    if (!pending.empty() && !tooLong) {
        onLine(pending);
    }
}

// A job that ends its processes when its last handle closes: when the caller ends in any way,
// Windows closes the handle, and the program goes with it.
JobHandle killOnCloseJob() {
    JobHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) {
        return {};
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        return {};
    }
    return job;
}

// An option as it is and its value quoted, after the space that parts it from what comes before.
std::wstring optionAndValue(std::wstring_view option, const std::wstring& value) {
    return L" " + std::wstring(option) + L" " + quoted(value);
}

}  // namespace

std::wstring quoted(const std::wstring& argument) {
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, L'\\');
    return result + L"\"";
}

std::wstring cacheFile(const std::wstring& cacheDir, const wchar_t* name) {
    return cacheDir + L"\\" + name;
}

std::wstring downloadCommandLine(const std::wstring& fetchExe, const std::wstring& cacheDir,
                                 const std::wstring& eventName) {
    return quoted(fetchExe) + optionAndValue(kCacheDirOption, cacheDir) +
           optionAndValue(kStatusOption, cacheFile(cacheDir, kStatusName)) +
           optionAndValue(kCancelEventOption, eventName);
}

std::wstring soleOptionCommandLine(const std::wstring& fetchExe, std::wstring_view option,
                                   const std::wstring& argument) {
    return quoted(fetchExe) + optionAndValue(option, argument);
}

std::unique_ptr<FetchProcess> FetchProcess::start(const std::wstring& fetchExe,
                                                  std::wstring commandLine, std::string& failure) {
    std::unique_ptr<FetchProcess> fetch(new FetchProcess);
    Pipe out;
    Pipe err;
    if (!makePipe(out) || !makePipe(err)) {
        failure = withCode("cannot make the program's pipes", ::GetLastError());
        return nullptr;
    }
    fetch->job_ = killOnCloseJob();
    if (!fetch->job_.valid()) {
        failure = withCode("cannot make a job object for the program", ::GetLastError());
        return nullptr;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out.write.get();
    startup.hStdError = err.write.get();
    PROCESS_INFORMATION child{};
    // No console of its own to show, and out of reach of a Ctrl-C on the caller's: the caller
    // turns that into a cancel request instead of a kill mid-write. Suspended until it is in the
    // job, so that no moment passes in which the caller's end would leave it running. Only the
    // pipes' write ends are inheritable.
    if (!::CreateProcessW(fetchExe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                          nullptr, &startup, &child)) {
        failure = withCode("cannot start the program", ::GetLastError());
        return nullptr;
    }
    fetch->process_.reset(child.hProcess);
    const ProcessHandle thread(child.hThread);
    if (!::AssignProcessToJobObject(fetch->job_.get(), child.hProcess) ||
        ::ResumeThread(child.hThread) == static_cast<DWORD>(-1)) {
        failure = withCode("cannot start the program in its job", ::GetLastError());
        ::TerminateProcess(child.hProcess, 1);
        return nullptr;
    }
    // The program holds the write ends now: once it is gone, the reads see the pipes' end.
    out.write.reset();
    err.write.reset();
    fetch->output_ = std::move(out.read);
    fetch->errors_ = std::move(err.read);
    FetchProcess* self = fetch.get();
    fetch->recordReader_ = std::thread([self] {
        readLines(self->output_.get(), [self](const std::string& line) {
            if (const std::optional<StatusRecord> record = parseStatusRecord(line)) {
                const std::lock_guard<std::mutex> lock(self->mutex_);
                self->unseen_.push_back(*record);
            }
        });
    });
    fetch->errorReader_ = std::thread([self] {
        readLines(self->errors_.get(), [self](const std::string& line) {
            const std::lock_guard<std::mutex> lock(self->mutex_);
            if (!line.empty()) {
                self->errorLine_ = line;
            }
        });
    });
    return fetch;
}

FetchProcess::~FetchProcess() {
    job_.reset();
    joinReaders();
}

void FetchProcess::joinReaders() {
    if (recordReader_.joinable()) {
        recordReader_.join();
    }
    if (errorReader_.joinable()) {
        errorReader_.join();
    }
}

DWORD FetchProcess::wait(DWORD ms) {
    const DWORD waited = ::WaitForSingleObject(process_.get(), ms);
    if (waited == WAIT_OBJECT_0) {
        joinReaders();
    }
    return waited;
}

std::vector<StatusRecord> FetchProcess::takeRecords() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(unseen_, {});
}

std::string FetchProcess::errorLine() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return errorLine_;
}

std::optional<DWORD> FetchProcess::exitStatus() const {
    DWORD status = STILL_ACTIVE;
    if (!::GetExitCodeProcess(process_.get(), &status)) {
        return std::nullopt;
    }
    return status;
}

bool FetchProcess::terminate(UINT exitStatus) const {
    return ::TerminateProcess(process_.get(), exitStatus) != FALSE;
}

}  // namespace quorvane::runner
