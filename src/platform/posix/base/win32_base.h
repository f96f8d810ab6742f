#pragma once

// Basic Windows types, error codes and the process-wide calls of the layer.

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BOOLEAN = unsigned char;
using BYTE = std::uint8_t;
using UCHAR = unsigned char;
using PUCHAR = UCHAR*;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using HRESULT = LONG;
using NTSTATUS = LONG;
using WCHAR = wchar_t;
using LPWSTR = WCHAR*;
using PWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PCWSTR = const WCHAR*;
using LPCSTR = const char*;
using LPSTR = char*;
using LPBOOL = BOOL*;
using LPVOID = void*;
using PVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using HLOCAL = void*;

// BOOL is an int, so test a result against FALSE or for nonzero rather than against TRUE.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// All bits set, hence different from null; objectOf refuses both. It is a macro because a
// reinterpret_cast cannot initialise a constexpr variable.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(~std::uintptr_t{0}))

// Two views of the same eight bytes. The order of the halves fits a little-endian host: a QuadPart
// of 0x100000005 shows LowPart 5 and HighPart 1.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        // Signed, because it carries the sign of QuadPart: -1 reads as HighPart -1 with LowPart
        // 0xFFFFFFFF.
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// One 64-bit count of 100-nanosecond steps since 1601, split in halves. Join them by shifting the
// high half left by 32, since the struct may be aligned to only four bytes.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// The fields fill 4 + 2 + 2 + 8 = 16 bytes without padding.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

// System error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_CRC = 23;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_UNHANDLED_EXCEPTION = 574;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
inline constexpr DWORD ERROR_INVALID_OWNER = 1307;
inline constexpr DWORD ERROR_INVALID_PRIMARY_GROUP = 1308;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr DWORD ERROR_NOT_A_REPARSE_POINT = 4390;

inline constexpr HRESULT S_OK = 0;
// The top bit makes the value negative as a 32-bit LONG, and FAILED tests just that sign.
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// The low 16 bits hold a system error code: 0x57 is 87, ERROR_INVALID_PARAMETER, and 0x0E in the
// next constant is 14, ERROR_OUTOFMEMORY.
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// The thread's last error, as Windows keeps it.
DWORD GetLastError();
// Setting and reading concern the calling thread alone. Read the code right after a failure,
// before another call can replace it.
void SetLastError(DWORD code);

// What the layer hands out is given back through these; its memory comes from malloc.
BOOL CloseHandle(HANDLE handle);
// Returns null, which is the Windows answer for success; null memory is accepted, as free does
// nothing with it.
HLOCAL LocalFree(HLOCAL memory);
void CoTaskMemFree(LPVOID memory);

// Time: the monotonic millisecond tick count (which a test may move forward) and sleeps.
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);

// Process set-up; on this layer they succeed and do nothing.
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
inline constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
BOOL SetDefaultDllDirectories(DWORD directoryFlags);
UINT SetErrorMode(UINT mode);
BOOL SetConsoleOutputCP(UINT codePage);

// Text: wide text to UTF-8 only (CP_UTF8, no default character), with the two-call size
// convention; a negative cchWideChar counts the terminating NUL. Wide text may hold UTF-16
// surrogate pairs as well as whole code points; WC_ERR_INVALID_CHARS refuses a lone surrogate
// instead of writing U+FFFD for it.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideText, int cchWideChar,
                        LPSTR multiByteText, int cbMultiByte, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar);
