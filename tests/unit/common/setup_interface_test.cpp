#include "common/setup_interface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace quorvane {
namespace {

// The words a setup program shows beside the exit status; a status no run gives (1 is what
// TerminateProcess leaves in the samples, 0xC000013A a process ended by Ctrl-C) is unexpected.
TEST(SetupInterfaceTest, EachExitStatusHasTheMeaningASetupProgramShows) {
    struct Case {
        std::uint32_t status;
        std::string_view meaning;
    };
    const Case cases[] = {
        {.status = 0, .meaning = "success"},
        {.status = 1, .meaning = "unexpected"},
        {.status = 2, .meaning = "cancelled"},
        {.status = 3, .meaning = "network failure"},
        {.status = 4, .meaning = "verification failure"},
        {.status = 5, .meaning = "local failure"},
        {.status = 6, .meaning = "wrong address"},
        {.status = 7, .meaning = "unexpected"},
        {.status = 0xC000013A, .meaning = "unexpected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(exitStatusMeaning(c.status), c.meaning);
    }
}

}  // namespace
}  // namespace quorvane
