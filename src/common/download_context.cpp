/*
 * Creates the run state on the first call; C++ guarantees a single initialization.
 */
#include "common/download_context.h"

namespace quorvane {

DownloadContext& context() {
    static DownloadContext instance;
    return instance;
}

}  // namespace quorvane
