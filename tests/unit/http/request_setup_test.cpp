// The program's requests against a release host that answers with a redirect: the redirect
// reaches the program, which fails for its status, and the location it names is never asked for.
// A system that refuses to switch connection pooling off leaves only the parallel request
// unopened. The head of an answer is bounded as a whole by the program's own setting, since
// WinHttpSetTimeouts leaves that bound alone. Only TLS 1.2 is offered.

#include "http/request_setup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/release_descriptor.h"
#include "download/single_stream.h"
#include "http/exchange.h"
#include "platform/posix/machine.h"
#include "support/captured_output.h"
#include "support/engine_fixture.h"

namespace quorvane {
namespace {

class RequestSetupTest : public test::EngineTest {
  protected:
    RequestSetupTest() { serve(1000); }

    std::string releasePath() const {
        const std::wstring& path = descriptor().releasePath;
        return std::string(path.begin(), path.end());
    }
};

TEST_F(RequestSetupTest, RedirectsAreNotFollowed) {
    struct Case {
        const char* name;
        bool parallel;
        unsigned status;
    };
    const Case cases[] = {
        {"single stream, 301", false, 301},
        {"segment, 301", true, 301},
        {"single stream, 302", false, 302},
        {"segment, 308", true, 308},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().setScript({.redirectTo = "/releases/moved.7z", .redirectStatus = c.status});
        server().clearRequests();
        RequestHandles handles = openRequest(descriptor(), c.parallel).value();
        EXPECT_EQ(sendStreamGet(handles, 0, ""), c.status);
        const auto requests = server().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, releasePath());
    }
}

TEST_F(RequestSetupTest, APermanentRedirectFailsTheDownloadForGood) {
    server().setScript({.redirectTo = "/releases/moved.7z", .redirectStatus = 301});
    testing::internal::CaptureStdout();
    const auto failure = test::failureOf([this] { downloadSingleStream(job()); });
    test::endStdoutCapture();
    EXPECT_EQ(test::describe(failure), "3/100301/final");
    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, releasePath());
}

// Each piece of the head comes well within the receive time-out (5 s); the head as a whole still
// ends after the program's 5 s, and never waits for WinHTTP's 90 s default.
TEST_F(RequestSetupTest, TheProgramBoundsTheWholeHead) {
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "segment" : "single stream");
        RequestHandles handles = openRequest(descriptor(), parallel).value();
        DWORD timeout = 0;
        DWORD length = sizeof timeout;
        ASSERT_TRUE(::WinHttpQueryOption(
            handles.request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &timeout, &length));
        EXPECT_EQ(timeout, 5000u);
    }
    server().setScript(
        {.slowHeaders = test::HeadDrip::HeaderLines, .dripCount = 80, .dripIntervalMs = 100});
    RequestHandles handles = openRequest(descriptor(), false).value();
    const auto failure = test::failureOf([&] { sendStreamGet(handles, 0, ""); });
    EXPECT_EQ(test::describe(failure), "3/12002/retryable");
}

// The program offers TLS 1.2 and nothing else, on the single stream's request and on the
// segments' alike: a host that speaks TLS 1.3 alone never gets a request.
TEST_F(RequestSetupTest, AHostThatSpeaksOnlyTls13IsRefusedBeforeAnyRequest) {
    server().setScript({.tls13Only = true});
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "segment" : "single stream");
        RequestHandles handles = openRequest(descriptor(), parallel).value();
        const auto failure = test::failureOf([&] { sendRangedGet(handles, 0, 0, ""); });
        EXPECT_EQ(test::describe(failure), "3/12175/retryable");
    }
    EXPECT_TRUE(server().requests().empty());
}

TEST_F(RequestSetupTest, ARefusedPoolingOptionEmptiesOnlyTheParallelRequest) {
    layer::Machine refusing = settings();
    refusing.refuseDisableGlobalPooling = true;
    configure(refusing);
    struct Case {
        const char* name;
        bool parallel;
        bool opened;
    };
    const Case cases[] = {
        {"segment", true, false},
        {"single stream", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<RequestHandles> handles = openRequest(descriptor(), c.parallel);
        ASSERT_EQ(handles.has_value(), c.opened);
        if (handles) {
            EXPECT_TRUE(handles->session.valid());
            EXPECT_TRUE(handles->connection.valid());
            EXPECT_TRUE(handles->request.valid());
        }
    }
    EXPECT_TRUE(server().requests().empty());
}

}  // namespace
}  // namespace quorvane
