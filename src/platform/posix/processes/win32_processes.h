#pragma once

// Child processes, their exit codes, the job objects that hold them, the console's standard
// handles and its Ctrl-C handlers. The program calls only GetStdHandle; the rest serve the
// launcher, the test tools and the tests, which start the program and stand in for the setup
// program around it.

#include "platform/posix/files/win32_files.h"

// The calling convention of callbacks; the one convention of this platform.
#define WINAPI

using LPBYTE = BYTE*;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

using PHANDLER_ROUTINE = BOOL(WINAPI*)(DWORD ctrlType);

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

// The command line is split by the Microsoft C runtime's rules; the application name (or the
// command line's first word) is a Windows path to a host executable. CREATE_NEW_PROCESS_GROUP
// gives the child its own process group, so a terminal's Ctrl-C reaches only the caller;
// CREATE_NO_WINDOW gives it no console: its standard streams are the null device.
// STARTF_USESTDHANDLES (with inheritHandles) gives it the three handles of `startupInfo`
// instead, a null one as the null device; no other handle is inherited, so inheritHandles
// without it, and a new environment, are not supported (50).
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// A child started with CREATE_SUSPENDED runs nothing until ResumeThread on its primary thread,
// which answers the suspend count it had (1, then 0); the layer starts the host process only
// then, so a child that is never resumed has never run. Its process id is known only after.
DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE while the child runs; then its exit status, the code TerminateProcess gave it,
// or 128 + the signal that ended it otherwise.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// Job objects, for their one limit that setup programs use: with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, closing the job's handle ends every process in it that
// still runs, as TerminateProcess with exit code 0 would. Windows closes the handles of a process
// that ends in any way; the layer can act only on a CloseHandle, so a caller that is killed
// leaves its children running here. No names and no second job for a process (50), no other
// class or limit (87).
struct IO_COUNTERS {
    ULONGLONG ReadOperationCount;
    ULONGLONG WriteOperationCount;
    ULONGLONG OtherOperationCount;
    ULONGLONG ReadTransferCount;
    ULONGLONG WriteTransferCount;
    ULONGLONG OtherTransferCount;
};
struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
    LARGE_INTEGER PerProcessUserTimeLimit;
    LARGE_INTEGER PerJobUserTimeLimit;
    DWORD LimitFlags;
    SIZE_T MinimumWorkingSetSize;
    SIZE_T MaximumWorkingSetSize;
    DWORD ActiveProcessLimit;
    ULONG_PTR Affinity;
    DWORD PriorityClass;
    DWORD SchedulingClass;
};
struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
    JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
    IO_COUNTERS IoInfo;
    SIZE_T ProcessMemoryLimit;
    SIZE_T JobMemoryLimit;
    SIZE_T PeakProcessMemoryUsed;
    SIZE_T PeakJobMemoryUsed;
};
enum JOBOBJECTINFOCLASS { JobObjectExtendedLimitInformation = 9 };
inline constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000;

HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES jobAttributes, LPCWSTR name);
BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                             DWORD infoLength);
BOOL AssignProcessToJobObject(HANDLE job, HANDLE process);

// SIGINT arrives as CTRL_C_EVENT and SIGTERM as CTRL_CLOSE_EVENT, on a thread of the layer's
// own, as Windows calls handlers on a new thread. After a close the process ends by the signal
// once a handler has returned TRUE or all have returned FALSE, as Windows ends it; after a
// Ctrl-C only when no handler returns TRUE. A null handler with TRUE makes the process, and the
// children it starts from then on, ignore Ctrl-C; with FALSE it takes Ctrl-C again.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
// Handles of the standard streams, owned by the process: never closed.
HANDLE GetStdHandle(DWORD stdHandle);
// Succeeds only for a stream that is a terminal.
BOOL GetConsoleMode(HANDLE console, LPDWORD mode);
