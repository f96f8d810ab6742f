#pragma once

// Declarations of the Windows services that the layer provides, with the Windows names, types,
// struct layouts, constants and error codes. Only what the system and its tests call is here.

#include "platform/posix/win32_base.h"
#include "platform/posix/win32_bcrypt.h"
#include "platform/posix/win32_files.h"
#include "platform/posix/win32_processes.h"
#include "platform/posix/win32_security.h"
#include "platform/posix/win32_shell.h"
#include "platform/posix/win32_sync.h"
#include "platform/posix/win32_winhttp.h"
