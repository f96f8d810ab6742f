// The exchange against the test release server: a head that repeats a header which may come
// once is judged by every line of it; the line a failure prints names the proxy or the cause of
// a failed handshake where WinHTTP told them; and the HTTP status rule.

#include "http/exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "common/release_descriptor.h"
#include "platform/posix/machine.h"
#include "run/failure_line.h"
#include "support/engine_fixture.h"
#include "support/scoped_environment.h"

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

// The line a failed exchange prints names the proxy where the connection to it failed, and the
// cause of a failed handshake as far as WinHTTP reported it, never one it did not.
TEST_F(ExchangeTest, TheLineNamesWhatFailedAsFarAsWinHttpSaid) {
    struct Case {
        const char* name;
        std::string httpsProxy = {};
        std::string noProxy = {};
        test::ReleaseServer::Options server = {};
        test::Script script = {};
        std::string line = {};  // empty: no failure
    };
    const std::string host = "quorvane-fetch: the release host release.quorvane.test: ";
    const std::string noSecureConnection = "the secure connection to it could not be set up: ";
    const Case cases[] = {
        {.name = "a proxy that takes no connection",
         .httpsProxy = "http://127.0.0.1:1",
         .line = "quorvane-fetch: the proxy 127.0.0.1: no connection could be made to it (exit 3, "
                 "code 12029)\n"},
        {.name = "a proxy whose name does not resolve",
         .httpsProxy = "http://no-such-proxy.invalid:3128",
         .line = "quorvane-fetch: the proxy no-such-proxy.invalid: its name could not be resolved "
                 "(exit 3, code 12007)\n"},
        {.name = "no_proxy names the host",
         .httpsProxy = "http://127.0.0.1:1",
         .noProxy = "quorvane.test"},
        {.name = "untrusted CA",
         .server = {.untrustedCertificate = true},
         .line = host + noSecureConnection +
                 "its certificate is not from an authority this machine trusts (exit 3, code "
                 "12175)\n"},
        {.name = "certificate for another name",
         .server = {.certificateHostName = "other.quorvane.test"},
         .line = host + noSecureConnection +
                 "its certificate is for another name (exit 3, code 12175)\n"},
        {.name = "TLS 1.3 only",
         .script = {.tls13Only = true},
         .line = host + noSecureConnection +
                 "the TLS handshake failed before its certificate was judged (it may not speak "
                 "TLS 1.2, or not TLS at all) (exit 3, code 12175)\n"},
        {.name = "plain HTTP",
         .script = {.plainHttp = true},
         .line = host + noSecureConnection +
                 "the TLS handshake failed before its certificate was judged (it may not speak "
                 "TLS 1.2, or not TLS at all) (exit 3, code 12175)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ReleaseServer::Options options = c.server;
        const std::wstring& path = descriptor().releasePath;
        options.path.assign(path.begin(), path.end());
        options.payload = payload();
        test::ReleaseServer server(options);
        server.setScript(c.script);
        layer::Machine machine = settings();
        machine.connectOverrides = {{"release.quorvane.test", 443, "127.0.0.1", server.port()}};
        configure(machine);
        const test::ScopedEnvironment environment(
            test::ScopedEnvironment::proxies(c.httpsProxy, c.noProxy));

        RequestHandles handles = openRequest(descriptor(), false).value();
        const auto failure = test::failureOf([&] { sendStreamGet(handles, 0, ""); });
        EXPECT_EQ(failure ? failureLine(*failure) : std::string(), c.line);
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
