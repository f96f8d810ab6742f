// cancel-event NAME: owns the cancel event NAME as a setup program would, so that a script can
// start quorvane-fetch without the launcher (the benchmark times nothing but the program).
// Creates the event (manual reset, not signalled, its creator's alone), prints NAME once it
// exists, then obeys one word per line of standard input, answering each with the same word once
// done: "set" signals the event, "reset" clears it; a word that fails ends it without an answer.
// The event goes when standard input closes, on Ctrl-C and on SIGTERM.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/win32.h"

namespace {

std::atomic<HANDLE> heldEvent{nullptr};

// Closing the creator's handle removes the event's name, which an interrupted script must not
// leave behind.
BOOL WINAPI onControl(DWORD) {
    if (const HANDLE event = heldEvent.exchange(nullptr); event != nullptr) {
        ::CloseHandle(event);
    }
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cancel-event NAME\n");
        return 2;
    }
    const std::string name = argv[1];
    const HANDLE event =
        ::CreateEventW(nullptr, TRUE, FALSE, std::wstring(name.begin(), name.end()).c_str());
    const DWORD error = ::GetLastError();
    if (event == nullptr || error == ERROR_ALREADY_EXISTS) {
        // An event that already exists is someone else's, who could signal it unseen.
        std::fprintf(stderr, "cancel-event: cannot create %s (%lu)\n", name.c_str(),
                     static_cast<unsigned long>(event == nullptr ? error : ERROR_ALREADY_EXISTS));
        if (event != nullptr) {
            ::CloseHandle(event);
        }
        return 1;
    }
    heldEvent = event;
    ::SetConsoleCtrlHandler(onControl, TRUE);
    std::cout << name << std::endl;
    int status = 0;
    for (std::string word; status == 0 && std::getline(std::cin, word);) {
        const BOOL done = word == "set"     ? ::SetEvent(event)
                          : word == "reset" ? ::ResetEvent(event)
                                            : FALSE;
        if (!done) {
            // No answer: the script waiting for one reads the end of the output instead.
            std::fprintf(stderr, "cancel-event: '%s' failed\n", word.c_str());
            status = 1;
        } else {
            std::cout << word << std::endl;
        }
    }
    if (const HANDLE held = heldEvent.exchange(nullptr); held != nullptr) {
        ::CloseHandle(held);
    }
    return status;
}
