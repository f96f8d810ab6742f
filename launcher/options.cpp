/*
 * Turns the launcher's command line into Options, reading it as name and value pairs and giving up
 * with nothing at the first pair it does not take. The two trigger options go through
 * parseTrigger, and the program and cache directory are checked once the pairs are read.
 */
#include "launcher/options.h"

#include <cstdlib>

#include "launcher/narrow.h"

namespace quorvane::launcher {

namespace {

std::optional<Trigger> parseTrigger(const std::wstring& text) {
    const std::string value = narrow(text);
    // Without a colon, find gives npos and substr takes the whole text, leaving bytes at 0.
    // "abc:10" gives phase "abc" and 10 bytes; "abc:10x" stops at the x and is refused.
    const std::size_t colon = value.find(':');
    Trigger trigger{value.substr(0, colon)};
    if (colon != std::string::npos) {
        char* end = nullptr;
        trigger.bytes = std::strtoull(value.c_str() + colon + 1, &end, 10);
        if (*end != '\0') {
            return std::nullopt;
        }
    }
    return trigger.phase.empty() ? std::nullopt : std::optional<Trigger>(trigger);
}

}  // namespace

std::optional<Options> parseOptions(int argc, const wchar_t* const* argv) {
    Options options;
    // The program's own name plus whole pairs makes an odd count.
    if (argc % 2 == 0) {
        return std::nullopt;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring name = argv[i];
        if (name == L"--fetch") {
            options.fetch = argv[i + 1];
        } else if (name == L"--cache-dir") {
            options.cacheDir = argv[i + 1];
        } else if (name == L"--cancel-after-ms") {
            options.cancelAfterMs = std::wcstol(argv[i + 1], nullptr, 10);
        } else if (name == L"--cancel-at" || name == L"--terminate-at") {
            const std::optional<Trigger> trigger = parseTrigger(argv[i + 1]);
            if (!trigger) {
                return std::nullopt;
            }
            (name == L"--cancel-at" ? options.cancelAt : options.terminateAt) = *trigger;
        } else {
            return std::nullopt;
        }
    }
    if (options.fetch.empty() || options.cacheDir.empty()) {
        return std::nullopt;
    }
    return options;
}

}  // namespace quorvane::launcher
