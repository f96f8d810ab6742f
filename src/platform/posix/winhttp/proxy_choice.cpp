/*
 * Chooses the proxy for a URL, either the one the caller named or one from the host's environment
 * variables, each with its own bypass list. proxyFor takes the host out of the URL with libcurl's
 * parser, picks the source and checks the host against that list; an empty result means no proxy.
 * The environment is read again at each call that uses host settings.
 */
#include "platform/posix/winhttp/proxy_choice.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string_view>

#include "platform/ascii_case.h"
#include "platform/posix/base/host_handles.h"

namespace quorvane::layer {

namespace {

// The first of the variables that is set and not empty.
std::string firstSet(std::initializer_list<const char*> names) {
    // A variable set to an empty string counts as unset, so an empty https_proxy falls through to
    // HTTPS_PROXY.
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

// Matches whole labels: "example.com" covers itself and "a.example.com" but not "badexample.com",
// where no dot precedes the tail. An empty name, as between two adjacent separators, matches
// nothing.
bool endsWithLabel(std::string_view host, std::string_view name) {
    if (name.empty() || host.size() < name.size()) {
        return false;
    }
    const std::string_view tail = host.substr(host.size() - name.size());
    return equalIgnoringAsciiCase(tail, name) &&
           (host.size() == name.size() || host[host.size() - name.size() - 1] == '.');
}

}  // namespace

std::string hostOf(const std::string& url) {
    const CurlUrl parts(curl_url());
    if (!parts.valid() ||
        curl_url_set(parts.get(), CURLUPART_URL, url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return {};
    }
    char* host = nullptr;
    if (curl_url_get(parts.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return {};
    }
    const CurlText text(host);
    std::string name = text.get();
    // An IPv6 literal comes in brackets.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        // "[::1]" becomes "::1", so a bypass entry written without brackets can match.
        name = name.substr(1, name.size() - 2);
    }
    return name;
}

bool bypassed(const std::string& host, const std::string& list) {
    std::string_view rest = list;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(",; \t");
        std::string_view entry = rest.substr(0, end);
        // The last entry has no separator; npos + 1 would wrap to 0 and the loop would never end.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (entry == "*") {
            return true;
        }
        if (equalIgnoringAsciiCase(entry, "<local>")) {
            if (host.find('.') == std::string::npos) {
                return true;
            }
            continue;
        }
        // "*.example.com" and ".example.com" are reduced to "example.com", so they match the bare
        // domain too.
        if (entry.starts_with("*.")) {
            entry.remove_prefix(2);
        } else if (entry.starts_with('.')) {
            entry.remove_prefix(1);
        }
        if (endsWithLabel(host, entry)) {
            return true;
        }
    }
    return false;
}

std::string proxyFor(const std::string& url, bool hostSettings, const std::string& namedProxy,
                     const std::string& namedBypass) {
    const std::string host = hostOf(url);
    // Without host settings the environment is ignored, even when no proxy is named.
    if (!hostSettings) {
        return namedProxy.empty() || bypassed(host, namedBypass) ? std::string() : namedProxy;
    }
    // curl reads no upper-case HTTP_PROXY either: a CGI program's environment may carry a
    // client's "Proxy:" header under that name.
    const std::string proxy =
        url.starts_with("https:")
            ? firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            : firstSet({"http_proxy", "all_proxy", "ALL_PROXY"});
    if (proxy.empty() || bypassed(host, firstSet({"no_proxy", "NO_PROXY"}))) {
        return {};
    }
    return proxy;
}

}  // namespace quorvane::layer
