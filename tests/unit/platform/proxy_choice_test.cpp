// Which proxy the layer's requests go through: the session's named one, or the host's
// conventional variables, each unless its bypass list names the host.

#include "platform/posix/winhttp/proxy_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scoped_environment.h"

namespace quorvane::layer {
namespace {

// A bypass entry matches whole labels from the right, so "quorvane.test", ".quorvane.test" and
// "*.quorvane.test" all cover release.quorvane.test. The text "vane.test" ends that host too, but
// an "r" and not a dot stands before it, so it does not match.
TEST(ProxyChoiceTest, BypassListsNameHostsAndTheNamesBelowThem) {
    struct Case {
        const char* host;
        const char* list;
        bool bypassed;
    };
    // Entries may be split by a comma with a space or by a semicolon, and letter case does not
    // count. "<local>" covers a name without dots, such as "intranet", and no dotted one.
    const Case cases[] = {
        {"release.quorvane.test", "", false},
        {"release.quorvane.test", "*", true},
        {"release.quorvane.test", "quorvane.test", true},
        {"release.quorvane.test", ".quorvane.test", true},
        {"release.quorvane.test", "*.quorvane.test", true},
        {"release.quorvane.test", "other.test, QUORVANE.TEST", true},
        {"release.quorvane.test", "other.test;release.quorvane.test", true},
        {"release.quorvane.test", "vane.test", false},  // a label ends only at a dot
        {"release.quorvane.test", "release.quorvane.test.example", false},
        {"release.quorvane.test", "<local>", false},
        {"intranet", "<local>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " in '" + c.list + "'");
        EXPECT_EQ(bypassed(c.host, c.list), c.bypassed);
    }
}

TEST(ProxyChoiceTest, TheHostsVariablesOrTheSessionsNamedProxy) {
    // The URL carries a port and a path, so a match against a bypass list has to be made on the
    // host taken out of it.
    const std::string url = "https://release.quorvane.test:443/releases/payload.7z";
    struct Case {
        const char* name;
        // A variable set to "" counts as not set: with https_proxy empty, HTTPS_PROXY is used, and
        // with both empty, all_proxy.
        std::vector<std::pair<std::string, std::string>> environment;
        // True takes the proxy from the variables; false uses namedProxy and namedBypass alone,
        // even when https_proxy is set.
        bool hostSettings;
        const char* namedProxy;
        const char* namedBypass;
        // The expected proxy as it was written, scheme included if it had one; empty means a
        // direct connection.
        const char* proxy;
    };
    using test::ScopedEnvironment;
    const Case cases[] = {
        {"no variables", ScopedEnvironment::proxies(""), true, "", "", ""},
        {"https_proxy", ScopedEnvironment::proxies("http://proxy.test:3128"), true, "", "",
         "http://proxy.test:3128"},
        {"HTTPS_PROXY",
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper.test:8080"}, {"no_proxy", ""}},
         true,
         "",
         "",
         "http://upper.test:8080"},
        {"all_proxy when no https_proxy",
         {{"https_proxy", ""},
          {"HTTPS_PROXY", ""},
          {"all_proxy", "http://all.test:1"},
          {"no_proxy", ""}},
         true,
         "",
         "",
         "http://all.test:1"},
        {"http_proxy is not for https",
         {{"https_proxy", ""},
          {"HTTPS_PROXY", ""},
          {"all_proxy", ""},
          {"ALL_PROXY", ""},
          {"http_proxy", "http://plain.test:1"},
          {"no_proxy", ""}},
         true,
         "",
         "",
         ""},
        {"no_proxy names the host",
         ScopedEnvironment::proxies("http://proxy.test:3128", "localhost,.quorvane.test"), true, "",
         "", ""},
        {"the session's named proxy, whatever the variables",
         ScopedEnvironment::proxies("http://proxy.test:3128"), false, "named.test:80", "",
         "named.test:80"},
        {"the named proxy's bypass list names the host", ScopedEnvironment::proxies(""), false,
         "named.test:80", "*.quorvane.test", ""},
        {"no proxy at all", ScopedEnvironment::proxies("http://proxy.test:3128"), false, "", "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be in place before proxyFor runs and stay until its result is compared, hence a
        // named local and not a temporary.
        const ScopedEnvironment environment(c.environment);
        EXPECT_EQ(proxyFor(url, c.hostSettings, c.namedProxy, c.namedBypass), c.proxy);
    }
}

// The port is what follows the colon after the host. In "[::1]:3128" the brackets keep the
// address's own colons apart from that one, and the result comes without them.
TEST(ProxyChoiceTest, HostOfAUrlWithOrWithoutItsScheme) {
    EXPECT_EQ(hostOf("http://proxy.test:3128"), "proxy.test");
    EXPECT_EQ(hostOf("proxy.test:3128"), "proxy.test");
    EXPECT_EQ(hostOf("https://release.quorvane.test/releases/x.7z"), "release.quorvane.test");
    EXPECT_EQ(hostOf("http://[::1]:3128"), "::1");
}

}  // namespace
}  // namespace quorvane::layer
