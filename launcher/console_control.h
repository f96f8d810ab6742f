#pragma once

// Ctrl-C, Ctrl-Break and the close of the launcher's console, turned into a cancel request: the
// program has no console of its own and never sees them, so that it is never killed mid-write.

#include "platform/win32.h"

namespace quorvane::launcher::console {

// From here on the three control events no longer end the launcher; interrupted() says that one
// came, and the phase that follows the run signals the cancel event.
void catchControlEvents();

// A console's close ends the launcher once its handler returns, before the phase that follows
// the run comes round: from here on the handler itself signals `cancelEvent` and waits for
// `program` to end and for the outcome to be printed.
void cancelOnClose(HANDLE cancelEvent, HANDLE program);

// The program has ended: a close no longer waits for it.
void programEnded();

bool interrupted();

// The outcome is printed, so a close's handler may return; until it has, this waits, so that the
// launcher does not end under it with another status.
void outcomeReported();

}  // namespace quorvane::launcher::console
