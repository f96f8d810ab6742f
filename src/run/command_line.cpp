/*
 * Turns the download mode's arguments into fields of the shared context and refuses what cannot be
 * run. The loop stores values without judging them, and the checks follow once every pair has been
 * read. Each refusal ends in rejectCommandLine, which throws, so the context may be partly filled
 * when parsing fails.
 */
#include "run/command_line.h"

#include <string>
#include <string_view>

#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"
#include "common/setup_interface.h"

namespace quorvane {

namespace {

// Counts wchar_t units of the argument alone: 200 are shown whole, while 201 become the first 200
// followed by three dots.
constexpr std::size_t kQuotedLimit = 200;

// Callers rely on this never returning: they have no return or else after it, and the parse loop
// would otherwise go on to use a missing value.
[[noreturn]] void rejectCommandLine(std::wstring subject, std::wstring reason) {
    throwFailure(FailureKind::FileSystem, ERROR_INVALID_PARAMETER, false, std::move(subject),
                 std::move(reason));
}

// An argument as the line on standard error shows it: in quotes, and cut short when long.
std::wstring quoted(std::wstring_view argument) {
    if (argument.size() > kQuotedLimit) {
        return L"\"" + std::wstring(argument.substr(0, kQuotedLimit)) + L"...\"";
    }
    return L"\"" + std::wstring(argument) + L"\"";
}

void checkCancelEventName(std::wstring_view name) {
    if (isCancelEventName(name)) {
        return;
    }
    // The rule itself is the one the launcher shares; here only the reason is told apart.
    const std::wstring subject = L"the cancel event name " + quoted(name);
    if (!name.starts_with(kCancelEventPrefix)) {
        rejectCommandLine(subject, L"it does not begin with Local\\QuorvaneDownloadCancel-");
    }
    // Cannot wrap around, because a name shorter than the prefix was rejected just above. A name
    // equal to the prefix gives 0.
    const std::size_t digits = name.size() - kCancelEventPrefix.size();
    if (digits == 0 || digits > kCancelEventMaxDigits) {
        rejectCommandLine(subject,
                          L"1 to 64 hexadecimal digits must follow "
                          L"Local\\QuorvaneDownloadCancel-");
    }
    // Reached by elimination: prefix and length have passed, so a character after the prefix is
    // what remains to blame.
    rejectCommandLine(subject,
                      L"only hexadecimal digits may follow Local\\QuorvaneDownloadCancel-");
}

void requireValue(const std::wstring& value, std::wstring_view option) {
    if (value.empty()) {
        rejectCommandLine(L"the option " + std::wstring(option), L"it is missing or empty");
    }
}

}  // namespace

void parseDownloadOptions(int argc, const wchar_t* const* argv) {
    DownloadContext& ctx = context();
    if (argc < 2) {
        rejectCommandLine(L"the command line",
                          L"it is empty; the program takes --cache-dir DIR --status FILE "
                          L"--cancel-event NAME, --cleanup DIR or --validate-url-only URL");
    }
    // Steps over option and value together, so a value is never examined as an option: "--status
    // --cleanup" stores "--cleanup" as the status path.
    for (int i = 1; i < argc; i += 2) {
        // Exact code units after a length test: no case folding, no "=value", no abbreviation.
        const std::wstring_view option = argv[i];
        const bool known =
            option == L"--cache-dir" || option == L"--status" || option == L"--cancel-event";
        if (!known && (option == L"--cleanup" || option == L"--validate-url-only")) {
            rejectCommandLine(L"the option " + quoted(option),
                              L"it must be the only option, followed by exactly one argument");
        }
        if (!known) {
            rejectCommandLine(L"the option " + quoted(option),
                              L"it is not one of --cache-dir, --status and --cancel-event");
        }
        // With argc 4, the option at index 3 has no partner, since index 4 is already past the
        // last argument.
        if (i + 1 >= argc) {
            rejectCommandLine(L"the option " + std::wstring(option), L"it has no value after it");
        }
        if (option == L"--cache-dir") {
            ctx.cacheDir = argv[i + 1];
        } else if (option == L"--status") {
            ctx.statusPath = argv[i + 1];
        } else {
            // Only --cancel-event can get here. An option added to `known` needs its own branch,
            // or its value would land in this field.
            ctx.cancelEventName = argv[i + 1];
        }
    }
    // Checked after the loop, so an empty value is accepted if a later pair replaces it.
    requireValue(ctx.cacheDir, L"--cache-dir");
    requireValue(ctx.statusPath, L"--status");
    requireValue(ctx.cancelEventName, L"--cancel-event");
    const ReleaseDescriptor& release = descriptor();
    if (release.expectedDigest.size() != 64) {
        rejectCommandLine(L"the build setting QUORVANE_PAYLOAD_SHA256",
                          L"it is not 64 hexadecimal digits long");
    }
    if (release.expectedSize == 0) {
        rejectCommandLine(L"the build setting QUORVANE_PAYLOAD_SIZE", L"it is 0");
    }
    checkCancelEventName(ctx.cancelEventName);
}

}  // namespace quorvane
