// signal-event NAME: signals the existing event NAME, as a user's Cancel would through whoever
// holds it; exit status 0, or 1 with the reason when the event cannot be opened or signalled.
#include <cstdio>
#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: signal-event NAME\n");
        return 2;
    }
    const std::string name = argv[1];
    const quorvane::EventHandle event(
        ::OpenEventW(EVENT_MODIFY_STATE, FALSE, std::wstring(name.begin(), name.end()).c_str()));
    if (!event.valid() || !::SetEvent(event.get())) {
        std::fprintf(stderr, "signal-event: cannot signal %s (%lu)\n", name.c_str(),
                     static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    return 0;
}
