// blocked-output-probe: offers standard output more than any pipe holds, so that the writer
// thread blocks in its write when nobody reads; then ends as the program does, after the bounded
// wait for the last record and its line on standard error. Exit status 7 shows that the process
// ended through its normal return, with the writer still blocked.
#include <string>

#include "status/stream_writer.h"

int main() {
    quorvane::standardOutput().offer(std::string(1 << 20, '#'));
    const bool written = quorvane::standardOutput().waitUntilWritten(1000);
    quorvane::standardError().offer(written ? "written\n" : "still blocked\n");
    quorvane::standardError().waitUntilWritten(1000);
    return 7;
}
