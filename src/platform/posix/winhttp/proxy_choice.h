#pragma once

#include <string>

namespace quorvane::layer {

// The proxy a request for `url` goes through, as curl takes it ("" for none). With the host's
// settings, the conventional variables: https_proxy (or HTTPS_PROXY), then all_proxy (or
// ALL_PROXY) for https, http_proxy, then all_proxy, for http; else the session's named proxy.
// Either gives way when its bypass list (no_proxy or NO_PROXY with the host's settings, the
// session's list else) names the URL's host. The layer makes this choice itself, rather than
// leave it to curl, so that the name it reports as the first hop is the one it connects to.
std::string proxyFor(const std::string& url, bool hostSettings, const std::string& namedProxy,
                     const std::string& namedBypass);

// The host of a proxy or request URL: "proxy.example" of "http://proxy.example:3128" and of
// "proxy.example:3128". Empty when there is none.
std::string hostOf(const std::string& url);

// Whether the bypass list names `host`: entries separated by commas, semicolons or spaces;
// "*" names every host, "<local>" every name without a dot, and a name (with or without a
// leading "*." or ".") that name and every name below it. ASCII case is ignored.
bool bypassed(const std::string& host, const std::string& list);

}  // namespace quorvane::layer
