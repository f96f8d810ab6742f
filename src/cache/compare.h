#pragma once

#include <string_view>

#include "platform/ascii_case.h"

namespace quorvane {

// Whole-string equality that treats ASCII A-Z and a-z as equal and compares every other code
// unit exactly; not locale-aware. Used for paths, hosts and digests.
inline bool compareIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return equalIgnoringAsciiCase(a, b);
}

}  // namespace quorvane
