// The MSI custom action that runs quorvane-fetch inside msiexec, as the launcher runs it from a
// console. Two deferred entry points, each run without impersonation (as SYSTEM), whose
// CustomActionData is the full path of the installed quorvane-fetch.exe:
//
//   QuorvaneFetchPayload  asks the program whether it is built for this release, then
//                         downloads the payload into the cache directory, showing the records as
//                         the installer's progress and turning the installer's Cancel into the
//                         cancel event;
//   QuorvaneCleanupCache  runs --cleanup on the cache directory, when the product is removed.
//
// The cache directory follows from %ProgramData% and the digest built into this DLL, which must
// be the program's: the address check says when it is not. Every outcome goes into the MSI log.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/setup_interface.h"
#include "fetch_runner/cancel_event.h"
#include "fetch_runner/fetch_process.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"
// After windows.h.
#include <msiquery.h>

namespace {

using quorvane::ExitStatus;
using quorvane::StatusRecord;
using quorvane::runner::FetchProcess;

constexpr DWORD kPollMs = 100;
// MSI progress ticks are ints: the bar counts KiB.
constexpr std::uint64_t kBytesPerTick = 1024;
constexpr const wchar_t* kLogPrefix = L"quorvane-fetch action: ";

struct MsiRecordTraits {
    using Value = MSIHANDLE;
    static Value empty() noexcept { return 0; }
    static void close(Value value) noexcept { ::MsiCloseHandle(value); }
};
using MsiRecord = quorvane::UniqueHandle<MsiRecordTraits>;

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              length);
    }
    return wide;
}

// The installer whose action this is: its log, its progress bar and its Cancel button.
class Installer {
  public:
    explicit Installer(MSIHANDLE install) : install_(install) {}

    // One line in the MSI log. The text is a field, never the template: brackets in a path or
    // in the program's stderr line stay as they are.
    void log(const std::wstring& text) const {
        const MsiRecord record(::MsiCreateRecord(1));
        ::MsiRecordSetStringW(record.get(), 0, L"[1]");
        ::MsiRecordSetStringW(record.get(), 1, (kLogPrefix + text).c_str());
        ::MsiProcessMessage(install_, INSTALLMESSAGE_INFO, record.get());
    }

    std::wstring property(const wchar_t* name) const {
        DWORD length = 0;
        wchar_t none[1] = L"";
        if (::MsiGetPropertyW(install_, name, none, &length) != ERROR_MORE_DATA) {
            return {};
        }
        std::wstring value(++length, L'\0');
        if (::MsiGetPropertyW(install_, name, value.data(), &length) != ERROR_SUCCESS) {
            return {};
        }
        value.resize(length);
        return value;
    }

    // Shows one record: the bar moves to its bytes (a run that starts over moves it back), the
    // action text says where the download stands. Answers whether the user asked to cancel.
    bool showProgress(const StatusRecord& record) {
        const int total = ticks(record.total);
        const int done = ticks(record.done);
        if (done < ticks_ || total != total_) {
            sendProgress({0, total, 0, 0});  // reset: this many ticks, forward, executing
            sendProgress({1, 0, 0});         // the action data below moves no tick
            ticks_ = 0;
            total_ = total;
        }
        bool cancel = sendProgress({2, done - ticks_}) == IDCANCEL;
        ticks_ = done;
        const MsiRecord data(::MsiCreateRecord(4));
        const std::wstring text = widen(record.phase) + L": " + std::to_wstring(record.done) +
                                  L" of " + std::to_wstring(record.total) + L" bytes, attempt " +
                                  std::to_wstring(record.attempt);
        ::MsiRecordSetStringW(data.get(), 1, text.c_str());
        ::MsiRecordSetStringW(data.get(), 2, std::to_wstring(record.done).c_str());
        ::MsiRecordSetStringW(data.get(), 3, std::to_wstring(record.total).c_str());
        ::MsiRecordSetStringW(data.get(), 4, widen(record.phase).c_str());
        cancel = ::MsiProcessMessage(install_, INSTALLMESSAGE_ACTIONDATA, data.get()) == IDCANCEL ||
                 cancel;
        return cancel;
    }

  private:
    static int ticks(std::uint64_t bytes) {
        return static_cast<int>(std::min<std::uint64_t>(bytes / kBytesPerTick, INT_MAX));
    }

    int sendProgress(const std::vector<int>& fields) const {
        const MsiRecord record(::MsiCreateRecord(static_cast<UINT>(fields.size())));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            ::MsiRecordSetInteger(record.get(), static_cast<UINT>(i + 1), fields[i]);
        }
        return ::MsiProcessMessage(install_, INSTALLMESSAGE_PROGRESS, record.get());
    }

    MSIHANDLE install_;
    int ticks_ = 0;
    int total_ = -1;  // no bar yet: ticks are never negative, so the first record resets it
};

// The record as the program printed it, without its line feed.
std::wstring recordText(const StatusRecord& r) {
    std::string line =
        quorvane::formatStatusRecord(r.phase, r.done, r.total, r.rate, r.attempt, r.code);
    line.pop_back();
    return widen(line);
}

bool is(DWORD status, ExitStatus expected) {
    return status == static_cast<DWORD>(expected);
}

std::wstring meaning(DWORD status) {
    return widen(std::string(quorvane::exitStatusMeaning(status)));
}

// %ProgramData%\Quorvane\InstallerCache\<digest>, or empty after a log line.
std::wstring cacheDirectory(const Installer& installer) {
    quorvane::CoTaskMemory<PWSTR> programData;
    if (::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, programData.put()) !=
        S_OK) {
        installer.log(L"cannot find the ProgramData folder");
        return {};
    }
    return std::wstring(programData.get()) + L"\\" + quorvane::kProductDirectoryName + L"\\" +
           quorvane::kCacheRootName + L"\\" + QUORVANE_ACTION_PAYLOAD_SHA256;
}

// The program's path from CustomActionData, or empty after a log line.
std::wstring fetchExe(const Installer& installer) {
    const std::wstring exe = installer.property(L"CustomActionData");
    if (exe.empty()) {
        installer.log(
            L"CustomActionData is empty: set it to the full path of the installed "
            L"quorvane-fetch.exe");
    }
    return exe;
}

// A run of the program that ends by itself at once (kValidateUrlOnlyOption, kCleanupOption): its
// exit status, with its stderr line logged; nothing when it cannot run.
std::optional<DWORD> runToEnd(const Installer& installer, const std::wstring& exe,
                              std::wstring_view option, const std::wstring& argument) {
    std::string failure;
    const std::unique_ptr<FetchProcess> program = FetchProcess::start(
        exe, quorvane::runner::soleOptionCommandLine(exe, option, argument), failure);
    if (!program) {
        installer.log(exe + L": " + widen(failure));
        return std::nullopt;
    }
    if (program->wait(INFINITE) != WAIT_OBJECT_0) {
        installer.log(L"cannot wait for " + exe + L" (" + std::to_wstring(::GetLastError()) + L")");
        return std::nullopt;
    }
    const std::optional<DWORD> status = program->exitStatus();
    if (!status) {
        installer.log(L"cannot read the exit status of " + exe + L" (" +
                      std::to_wstring(::GetLastError()) + L")");
        return std::nullopt;
    }
    if (const std::string line = program->errorLine(); !line.empty()) {
        installer.log(L"stderr: " + widen(line));
    }
    return status;
}

// Runs --cleanup on the cache directory and logs how it ended.
void cleanup(const Installer& installer, const std::wstring& exe, const std::wstring& cacheDir) {
    const std::optional<DWORD> status =
        runToEnd(installer, exe, quorvane::kCleanupOption, cacheDir);
    installer.log(status ? L"cleanup of " + cacheDir + L": exit status " +
                               std::to_wstring(*status) + L" (" + meaning(*status) + L")"
                         : L"cleanup of " + cacheDir + L" did not run");
}

UINT installResult(DWORD exitStatus) {
    if (is(exitStatus, ExitStatus::Success)) {
        return ERROR_SUCCESS;
    }
    return is(exitStatus, ExitStatus::Cancelled) ? ERROR_INSTALL_USEREXIT : ERROR_INSTALL_FAILURE;
}

// The download itself, once the program has said it is built for this release.
UINT download(Installer& installer, const std::wstring& exe, const std::wstring& cacheDir) {
    std::string failure;
    const quorvane::runner::CancelEvent cancel =
        quorvane::runner::createCancelEvent(failure, QUORVANE_ACTION_FIRST_EVENT_NAME);
    if (!cancel.event.valid()) {
        installer.log(widen(failure));
        return ERROR_INSTALL_FAILURE;
    }
    installer.log(L"cancel event " + cancel.name);
    const std::unique_ptr<FetchProcess> program = FetchProcess::start(
        exe, quorvane::runner::downloadCommandLine(exe, cacheDir, cancel.name), failure);
    if (!program) {
        installer.log(exe + L": " + widen(failure));
        return ERROR_INSTALL_FAILURE;
    }
    installer.log(L"downloading into " + cacheDir);
    std::optional<StatusRecord> last;
    bool cancelled = false;
    for (DWORD waited = WAIT_TIMEOUT; waited == WAIT_TIMEOUT;) {
        waited = program->wait(kPollMs);
        if (waited == WAIT_FAILED) {
            installer.log(L"cannot wait for the program (" + std::to_wstring(::GetLastError()) +
                          L")");
            return ERROR_INSTALL_FAILURE;
        }
        for (const StatusRecord& record : program->takeRecords()) {
            if (!last || last->phase != record.phase) {
                installer.log(L"phase " + widen(record.phase));
            }
            if (installer.showProgress(record) && !cancelled) {
                cancelled = true;
                installer.log(L"the installer asked to cancel: signalling the cancel event");
                ::SetEvent(cancel.event.get());
            }
            last = record;
        }
    }
    const std::optional<DWORD> status = program->exitStatus();
    if (!status) {
        installer.log(L"cannot query the program (" + std::to_wstring(::GetLastError()) + L")");
        return ERROR_INSTALL_FAILURE;
    }
    installer.log(last ? L"last record: " + recordText(*last)
                       : std::wstring(L"the run ended before its first record"));
    if (const std::string line = program->errorLine(); !line.empty()) {
        installer.log(L"stderr: " + widen(line));
    }
    installer.log(L"exit status " + std::to_wstring(*status) + L" (" + meaning(*status) + L")");
    if (is(*status, ExitStatus::Success)) {
        installer.log(L"payload " + quorvane::runner::cacheFile(cacheDir, quorvane::kArchiveName));
    } else if (is(*status, ExitStatus::Verification)) {
        // The bytes that arrived are not the payload: the next install must start from none.
        cleanup(installer, exe, cacheDir);
    }
    return installResult(*status);
}

UINT fetchPayload(MSIHANDLE install) {
    Installer installer(install);
    const std::wstring exe = fetchExe(installer);
    const std::wstring cacheDir = cacheDirectory(installer);
    if (exe.empty() || cacheDir.empty()) {
        return ERROR_INSTALL_FAILURE;
    }
    // Before anything is created or requested: a program built for another payload would fetch
    // the wrong file, or refuse the cache directory for a reason that hides the real one.
    const std::wstring url = QUORVANE_ACTION_RELEASE_URL;
    const std::optional<DWORD> check =
        runToEnd(installer, exe, quorvane::kValidateUrlOnlyOption, url);
    if (!check) {
        return ERROR_INSTALL_FAILURE;
    }
    if (!is(*check, ExitStatus::Success)) {
        installer.log(exe + L" is not built for this release: it does not download " + url +
                      L" (exit status " + std::to_wstring(*check) + L")");
        return ERROR_INSTALL_FAILURE;
    }
    return download(installer, exe, cacheDir);
}

UINT cleanupCache(MSIHANDLE install) {
    const Installer installer(install);
    const std::wstring exe = fetchExe(installer);
    const std::wstring cacheDir = cacheDirectory(installer);
    if (exe.empty() || cacheDir.empty()) {
        return ERROR_SUCCESS;
    }
    // A cache left behind costs disk space, never the product: the removal goes on.
    cleanup(installer, exe, cacheDir);
    return ERROR_SUCCESS;
}

// Nothing may leave a custom action as an exception: msiexec would end without a word in its log.
template <typename Action>
UINT guarded(MSIHANDLE install, Action action) {
    try {
        return action(install);
    } catch (...) {
        Installer(install).log(L"unexpected failure inside the custom action");
        return ERROR_INSTALL_FAILURE;
    }
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall QuorvaneFetchPayload(MSIHANDLE install) {
    return guarded(install, fetchPayload);
}

extern "C" __declspec(dllexport) UINT __stdcall QuorvaneCleanupCache(MSIHANDLE install) {
    return guarded(install, cleanupCache);
}
