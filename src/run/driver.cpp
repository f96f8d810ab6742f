/*
 * Chooses the mode by argument count and first argument; a mode word with a missing or extra
 * argument goes to the download mode.
 */
#include "run/driver.h"

#include <string_view>

#include "common/release_descriptor.h"
#include "http/url_policy.h"
#include "run/cleanup.h"
#include "run/download_run.h"

namespace quorvane {

int runDriver(int argc, const wchar_t* const* argv) {
    // The count is tested first so that argv[1] and argv[2] exist.
    if (argc == 3 && std::wstring_view(argv[1]) == L"--validate-url-only") {
        checkReleaseUrl(argv[2], descriptor());
        return 0;
    }
    if (argc == 3 && std::wstring_view(argv[1]) == L"--cleanup") {
        return runCleanup(argv[2]);
    }
    return runDownload(argc, argv);
}

}  // namespace quorvane
