#pragma once

// The one header through which the system reaches the operating system. On Windows it is the
// SDK; elsewhere it is our own layer, which provides the same calls over POSIX, libcurl and
// OpenSSL under their Windows names.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h comes first: the others rely on its types.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shlobj.h>
#include <winhttp.h>
// Values that MinGW's headers lack.
#ifndef WINHTTP_OPTION_DISABLE_GLOBAL_POOLING
#define WINHTTP_OPTION_DISABLE_GLOBAL_POOLING 195
#endif
#ifndef ERROR_UNHANDLED_EXCEPTION
#define ERROR_UNHANDLED_EXCEPTION 574L
#endif
#else
#include "platform/posix/win32_api.h"
#endif
