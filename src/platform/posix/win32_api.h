#pragma once

// Declarations of the Windows services that the layer provides, with the Windows names, types,
// struct layouts, constants and error codes. Only what the system and its tests call is here.

#include "platform/posix/base/win32_base.h"
#include "platform/posix/files/win32_files.h"
#include "platform/posix/files/win32_shell.h"
#include "platform/posix/processes/win32_processes.h"
#include "platform/posix/security/win32_bcrypt.h"
#include "platform/posix/security/win32_security.h"
#include "platform/posix/sync/win32_sync.h"
#include "platform/posix/winhttp/win32_winhttp.h"
