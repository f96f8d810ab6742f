#pragma once

#include <string>

#include "platform/win32.h"

namespace quorvane::runner {

// What the runner could not do, with the system's code, as its failure messages give it.
inline std::string withCode(const std::string& what, DWORD error) {
    return what + " (" + std::to_string(error) + ")";
}

}  // namespace quorvane::runner
