#pragma once

#include <string>

#include "common/failure.h"

namespace quorvane {

// The one line a run that does not end with 0 writes on standard error, in UTF-8 and ending in a
// newline: "quorvane-fetch: <what failed>: <why> (exit <kind>, code <code>)". What failed is the
// failure's subject; why is its reason, or else the plain meaning of its code. Control
// characters (C0, DEL, C1), line and paragraph separators and bidirectional formatting marks
// become '?', so that the line stays one line, shown as written, whatever an argument held.
std::string failureLine(const Failure& failure);

}  // namespace quorvane
