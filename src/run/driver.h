#pragma once

namespace quorvane {

// Selects the mode from the shape of the command line (argument 0 is the program name) and runs
// it: the URL check, the cleanup or the download. Returns 0 when the mode succeeded; every
// failure leaves as a thrown Failure or another exception.
int runDriver(int argc, const wchar_t* const* argv);

}  // namespace quorvane
