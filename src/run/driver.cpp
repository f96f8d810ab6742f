/*
 * Both special modes need exactly one option and one operand; any other shape, a lone option
 * included, goes to the download with the whole command line.
 */
#include "run/driver.h"

#include "common/release_descriptor.h"
#include "common/setup_interface.h"
#include "http/url_policy.h"
#include "run/cleanup.h"
#include "run/download_run.h"

namespace quorvane {

int runDriver(int argc, const wchar_t* const* argv) {
    if (argc == 3 && argv[1] == kValidateUrlOnlyOption) {
        checkReleaseUrl(argv[2], descriptor());
        return 0;
    }
    if (argc == 3 && argv[1] == kCleanupOption) {
        return runCleanup(argv[2]);
    }
    return runDownload(argc, argv);
}

}  // namespace quorvane
