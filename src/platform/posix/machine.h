#pragma once

// The simulated Windows machine that the layer presents. Production uses the defaults; tests
// replace it through configureMachine. Nothing is read from the environment or from files.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/files/win32_files.h"

namespace quorvane::layer {

struct Drive {
    std::string hostRoot;     // host directory that the drive's root maps to
    UINT type = DRIVE_FIXED;  // a DRIVE_* value
};

// Connections to (host, port) go to (address, toPort) instead, as curl's CONNECT_TO does.
struct ConnectOverride {
    std::string host;
    unsigned port = 443;
    std::string address;
    unsigned toPort = 443;
};

struct Machine {
    std::map<wchar_t, Drive> drives{{L'C', Drive{"/", DRIVE_FIXED}}};  // upper-case letters
    std::wstring programData = L"C:\\var\\lib";
    std::wstring currentDirectory;  // Windows form; empty means the host working directory
                                    // mapped onto a drive, else C:\ (see currentDirectory());
                                    // SetCurrentDirectoryW sets it
    uid_t systemUid = 0;            // SYSTEM; both SYSTEM and Administrators as owner map here
    gid_t administratorsGid = 0;    // Administrators
    std::string trustAnchors;       // CA bundle file; empty means the host's bundle
    std::vector<ConnectOverride> connectOverrides;
    bool refuseDisableGlobalPooling = false;  // WinHttpSetOption answers 12009 for the option
};

// The machine in force. Tests change it only while no layer call runs.
const Machine& machine();

// Replaces the machine. For tests.
void configureMachine(Machine replacement);

// Moves GetTickCount64 forward, so that long time limits can be tested without waiting.
void advanceClock(std::uint64_t milliseconds);

// Stops GetTickCount64 where it is (it then moves only through advanceClock), or lets it run
// again. For tests of throttles and rates.
void freezeClock(bool frozen);

// The current directory in Windows form, with a trailing backslash only for a drive root.
std::wstring currentDirectory();

// Makes `path` (Windows form, as currentDirectory() gives it) the current directory. Like the
// process's own on Windows, it is one value for all threads.
void changeCurrentDirectory(std::wstring path);

}  // namespace quorvane::layer
