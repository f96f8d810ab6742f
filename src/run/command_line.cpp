#include "run/command_line.h"

#include <initializer_list>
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

// The reasons name the options and the event's prefix as the contract spells them.
std::wstring joined(std::initializer_list<std::wstring_view> parts) {
    std::wstring text;
    for (const std::wstring_view part : parts) {
        text += part;
    }
    return text;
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
        rejectCommandLine(subject, joined({L"it does not begin with ", kCancelEventPrefix}));
    }
    const std::size_t digits = name.size() - kCancelEventPrefix.size();
    if (digits == 0 || digits > kCancelEventMaxDigits) {
        rejectCommandLine(subject,
                          joined({L"1 to ", std::to_wstring(kCancelEventMaxDigits),
                                  L" hexadecimal digits must follow ", kCancelEventPrefix}));
    }
    rejectCommandLine(subject,
                      joined({L"only hexadecimal digits may follow ", kCancelEventPrefix}));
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
                          joined({L"it is empty; the program takes ", kCacheDirOption, L" DIR ",
                                  kStatusOption, L" FILE ", kCancelEventOption, L" NAME, ",
                                  kCleanupOption, L" DIR or ", kValidateUrlOnlyOption, L" URL"}));
    }
    for (int i = 1; i < argc; i += 2) {
        // Exact code units after a length test: no case folding, no "=value", no abbreviation.
        const std::wstring_view option = argv[i];
        const bool known =
            option == kCacheDirOption || option == kStatusOption || option == kCancelEventOption;
        if (!known && (option == kCleanupOption || option == kValidateUrlOnlyOption)) {
            rejectCommandLine(L"the option " + quoted(option),
                              L"it must be the only option, followed by exactly one argument");
        }
        if (!known) {
            rejectCommandLine(L"the option " + quoted(option),
                              joined({L"it is not one of ", kCacheDirOption, L", ", kStatusOption,
                                      L" and ", kCancelEventOption}));
        }
        if (i + 1 >= argc) {
            rejectCommandLine(L"the option " + std::wstring(option), L"it has no value after it");
        }
        if (option == kCacheDirOption) {
            ctx.cacheDir = argv[i + 1];
        } else if (option == kStatusOption) {
            ctx.statusPath = argv[i + 1];
        } else {
            ctx.cancelEventName = argv[i + 1];
        }
    }
    requireValue(ctx.cacheDir, kCacheDirOption);
    requireValue(ctx.statusPath, kStatusOption);
    requireValue(ctx.cancelEventName, kCancelEventOption);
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
