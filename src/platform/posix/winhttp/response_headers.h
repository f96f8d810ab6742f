#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::layer {

// WinHTTP's default for WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE: the most bytes of head one
// answer may send before the request fails with ERROR_WINHTTP_HEADER_SIZE_OVERFLOW.
inline constexpr std::size_t kMaxResponseHeadSize = 64 * 1024;

// The header block of an HTTP answer, collected line by line as the server sends it. Interim
// (1xx) blocks are dropped when the next block starts; lines after the final block (trailers) are
// ignored.
class ResponseHeaders {
  public:
    // Takes one line with its line end, as curl's header callback hands it over. False, with the
    // line dropped, once the answer's head would pass kMaxResponseHeadSize; interim blocks count
    // too, so that a stream of them cannot stand in for one endless head.
    bool addLine(std::string_view line);

    // True once the blank line that ends a block with a status of 200 or above has arrived.
    bool complete() const { return complete_; }
    unsigned status() const { return status_; }

    // The status line and header lines exactly as received, ending with the blank line.
    const std::string& raw() const { return raw_; }

    // The protocol version and the reason phrase of the status line ("HTTP/1.1", "OK").
    std::string version() const;
    std::string statusText() const;

    // The value of the `index`th header named `name` (from 0, ASCII case ignored), trimmed of
    // leading and trailing spaces and tabs, with its folded continuation lines joined by a space.
    // Nothing when there are not that many.
    std::optional<std::string> value(std::string_view name, unsigned index = 0) const;

    // False when the head gives its body more than one length: Content-Length lines that
    // differ. curl would frame the body by the last of them, a reader of the head may judge
    // by the first; no framing of what follows can be trusted then.
    bool hasOneLength() const;

  private:
    std::string raw_;
    std::size_t taken_ = 0;  // bytes of every block so far
    unsigned status_ = 0;
    bool complete_ = false;
};

}  // namespace quorvane::layer
