/*
 * Gathers the head of an HTTP answer line by line and reads its parts from the stored text on
 * demand. Lines go in through addLine, which keeps the current block in raw_ and works out the
 * status as it goes. The readers parse raw_ again on each call, so they cache nothing, and before
 * the head is complete they see only the lines taken so far.
 */
#include "platform/posix/winhttp/response_headers.h"

#include "platform/ascii_case.h"

namespace quorvane::layer {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text leaves here, since substr throws when it starts at npos.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The length of the first line of `text`, with its line end.
std::size_t firstLineLength(std::string_view text) {
    const auto newline = text.find('\n');
    return newline == std::string_view::npos ? text.size() : newline + 1;
}

}  // namespace

bool ResponseHeaders::addLine(std::string_view line) {
    if (complete_) {
        return true;
    }
    // taken_ never exceeds the limit, so the subtraction cannot wrap; comparing taken_ plus the
    // line's size could.
    if (line.size() > kMaxResponseHeadSize - taken_) {
        return false;
    }
    taken_ += line.size();
    if (line.starts_with("HTTP/")) {
        raw_.clear();
        status_ = 0;
        const auto space = line.find(' ');
        // Without a space, i wraps to 0 and the npos test ends the loop at once. "HTTP/1.1 204 No
        // Content" gives 2, 20, then 204.
        for (std::size_t i = space + 1;
             space != std::string_view::npos && i < line.size() && line[i] >= '0' && line[i] <= '9';
             ++i) {
            status_ = status_ * 10 + static_cast<unsigned>(line[i] - '0');
        }
    }
    raw_ += line;
    // A 1xx block's blank line is stored but completes nothing, so the next status line can still
    // replace that block.
    if (trimmed(line).empty() && status_ >= 200) {
        complete_ = true;
    }
    return true;
}

std::string ResponseHeaders::version() const {
    const std::string_view line = trimmed(std::string_view(raw_).substr(0, firstLineLength(raw_)));
    return std::string(line.substr(0, line.find(' ')));
}

std::string ResponseHeaders::statusText() const {
    // "HTTP/1.1 200 OK": the reason phrase follows the second space and may itself hold spaces.
    const std::string_view line = trimmed(std::string_view(raw_).substr(0, firstLineLength(raw_)));
    const auto codeStart = line.find(' ');
    const auto codeEnd =
        codeStart == std::string_view::npos ? codeStart : line.find(' ', codeStart + 1);
    // "HTTP/1.1 200" has no second space once trimmed, so its reason is empty.
    return codeEnd == std::string_view::npos ? std::string()
                                             : std::string(trimmed(line.substr(codeEnd + 1)));
}

std::optional<std::string> ResponseHeaders::value(std::string_view name, unsigned index) const {
    std::optional<std::string> result;
    unsigned seen = 0;
    bool continuesMatch = false;
    std::string_view rest = raw_;
    // The first line is the status line.
    rest.remove_prefix(firstLineLength(rest));
    while (!rest.empty()) {
        const std::size_t end = firstLineLength(rest);
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end);
        if (line.starts_with(' ') || line.starts_with('\t')) {
            // A folded line continues the header before it.
            if (continuesMatch && !trimmed(line).empty()) {
                *result += ' ';
                *result += trimmed(line);
            }
            continue;
        }
        // A match is returned only when the next unfolded line or the end arrives, because folded
        // lines may still extend it.
        if (result) {
            return result;
        }
        const auto colon = line.find(':');
        const bool named = colon != std::string_view::npos &&
                           equalIgnoringAsciiCase(trimmed(line.substr(0, colon)), name);
        // This must be set before seen is incremented below. With index 1, the first header of the
        // name leaves it false and the second sets it.
        continuesMatch = named && seen == index;
        if (named && seen++ == index) {
            result = std::string(trimmed(line.substr(colon + 1)));
        }
    }
    return result;
}

// Values are compared as text, so "5" and "05" count as different; no Content-Length at all gives
// true.
bool ResponseHeaders::hasOneLength() const {
    const std::optional<std::string> first = value("Content-Length");
    for (unsigned index = 1; first; ++index) {
        const std::optional<std::string> next = value("Content-Length", index);
        if (!next) {
            return true;
        }
        if (*next != *first) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvane::layer
