/*
 * Turns the text of a request into what the test server acts on. parseRequestHead splits a
 * complete head into method, target and headers, and rejects the whole head at the first malformed
 * line. parseRange turns a Range value and an entity size into inclusive byte positions already
 * clamped to the entity, so the caller can slice without further checks.
 */
#include "support/http_request_parser.h"

#include <algorithm>

#include "platform/ascii_case.h"

namespace quorvane::test {

namespace {

std::string_view trimWhitespace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool isToken(std::string_view text) {
    // The colon is excluded because it ends a header name; a request target containing one is
    // therefore refused too.
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return c > ' ' && c < 0x7f && c != ':'; });
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the loop
    // cannot overflow.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalIgnoringAsciiCase(key, name)) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return equalIgnoringAsciiCase(h.first, name); });
}

std::optional<RecordedRequest> parseRequestHead(std::string_view head) {
    const std::size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos || head.size() < 4 ||
        head.substr(head.size() - 4) != "\r\n\r\n") {
        return std::nullopt;
    }
    const std::string_view requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
        return std::nullopt;
    }
    RecordedRequest request;
    request.method = requestLine.substr(0, firstSpace);
    // Everything between the first and last space, so "GET /a b HTTP/1.1" gives "/a b", which the
    // token check then refuses.
    request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = requestLine.substr(lastSpace + 1);
    if (!isToken(request.method) || !isToken(request.target) || !version.starts_with("HTTP/1.")) {
        return std::nullopt;
    }

    // Everything between the request line and the final empty line.
    const std::string_view block = head.substr(lineEnd + 2, head.size() - lineEnd - 4);
    // The block keeps the CR LF of its last header line, so the loop below finds an end for each
    // line; without headers it is empty.
    request.rawHeaderBlock = block;
    for (std::size_t position = 0; position < block.size();) {
        std::size_t end = block.find("\r\n", position);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view line = block.substr(position, end - position);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            return std::nullopt;
        }
        // Repeated headers are all kept in order of arrival; header() returns the first of them.
        request.headers.emplace_back(line.substr(0, colon), trimWhitespace(line.substr(colon + 1)));
        position = end + 2;
    }
    return request;
}

RangeRequest parseRange(std::string_view value, std::uint64_t size) {
    const std::size_t equals = value.find('=');
    if (equals == std::string_view::npos ||
        !equalIgnoringAsciiCase(trimWhitespace(value.substr(0, equals)), "bytes")) {
        return {};
    }
    const std::string_view rangeSet = trimWhitespace(value.substr(equals + 1));
    const std::size_t dash = rangeSet.find('-');
    if (rangeSet.find(',') != std::string_view::npos || dash == std::string_view::npos) {
        return {};
    }
    const std::string_view firstText = rangeSet.substr(0, dash);
    const std::string_view lastText = rangeSet.substr(dash + 1);
    if (firstText.empty()) {  // a suffix: the last N bytes
        const auto suffix = parseDecimal(lastText);
        if (!suffix) {
            return {};
        }
        if (*suffix == 0 || size == 0) {
            return {RangeRequest::Kind::Unsatisfiable};
        }
        // With 1000 bytes, "bytes=-300" gives 700 to 999, and "bytes=-5000" is cut down to the
        // whole 0 to 999.
        const std::uint64_t length = std::min(*suffix, size);
        return {RangeRequest::Kind::Satisfiable, size - length, size - 1};
    }
    const auto first = parseDecimal(firstText);
    // An open end becomes the largest number and is clamped to the last byte at the end:
    // "bytes=200-" of 1000 bytes gives 200 to 999.
    const auto last =
        lastText.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parseDecimal(lastText);
    if (!first || !last || *last < *first) {
        return {};
    }
    // Checked after the order of the two ends, so a reversed range gives Whole even when it starts
    // beyond the entity. An empty entity satisfies no range.
    if (*first >= size) {
        return {RangeRequest::Kind::Unsatisfiable};
    }
    return {RangeRequest::Kind::Satisfiable, *first, std::min(*last, size - 1)};
}

}  // namespace quorvane::test
