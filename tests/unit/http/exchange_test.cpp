// The checks of an answer's head against the test release server: a head that repeats a header
// which may come once is judged by every line of it, and the HTTP status rule.

#include "http/exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "common/release_descriptor.h"
#include "support/engine_fixture.h"

namespace quorvane {
namespace {

class ExchangeTest : public test::EngineTest {
  protected:
    ExchangeTest() { serve(1000); }
};

// The probe's answer, bytes 0-0 of 1000, with a second line of a header after the right one.
TEST_F(ExchangeTest, ARepeatedLengthOrRangeCountsOnlyWhenEveryLineSaysTheSame) {
    struct Case {
        const char* name;
        test::Script script;
        const char* failure;
    };
    const Case cases[] = {
        {"Content-Length 1, then 9437187", {.secondContentLength = "9437187"}, "3/200003/final"},
        {"Content-Length 1 twice", {.secondContentLength = "1"}, "none"},
        {"Content-Range 0-0/1000, then 0-0/999",
         {.secondContentRange = "bytes 0-0/999"},
         "3/200001/final"},
        {"Content-Range 0-0/1000, then 0-1/1000",
         {.secondContentRange = "bytes 0-1/1000"},
         "3/200001/final"},
        {"Content-Range 0-0/1000 twice", {.secondContentRange = "bytes 0-0/1000"}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().setScript(c.script);
        RequestHandles handles = openRequest(descriptor(), true).value();
        ASSERT_EQ(sendRangedGet(handles, 0, 0, ""), 206u);
        const auto failure =
            test::failureOf([&] { checkRangeResponse(handles, 0, 0, descriptor().expectedSize); });
        EXPECT_EQ(test::describe(failure), c.failure);
    }
}

// 408, 429 and 500 and above may pass on another attempt; the rest are the host's answer.
TEST(HttpStatusRule, RetriesOnlyTimeOutsThrottlingAndServerErrors) {
    struct Case {
        std::uint32_t status;
        const char* failure;
    };
    const Case cases[] = {
        {404, "3/100404/final"}, {408, "3/100408/retryable"}, {429, "3/100429/retryable"},
        {499, "3/100499/final"}, {500, "3/100500/retryable"}, {503, "3/100503/retryable"},
    };
    RequestHandles handles;
    handles.releaseHost = L"release.quorvane.test";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(test::describe(test::failureOf([&] { failForHttpStatus(handles, c.status); })),
                  c.failure);
    }
}

}  // namespace
}  // namespace quorvane
