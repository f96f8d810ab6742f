#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::layer {

// The header block of an HTTP answer, collected line by line as the server sends it. Interim
// (1xx) blocks are dropped when the next block starts; lines after the final block (trailers) are
// ignored.
class ResponseHeaders {
  public:
    // Takes one line with its line end, as curl's header callback hands it over.
    void addLine(std::string_view line);

    // True once the blank line that ends a block with a status of 200 or above has arrived.
    bool complete() const { return complete_; }
    unsigned status() const { return status_; }

    // The status line and header lines exactly as received, ending with the blank line.
    const std::string& raw() const { return raw_; }

    // The value of the header `name` (ASCII case ignored), trimmed of leading and trailing
    // spaces and tabs; several headers of that name joined with ", ". Nothing when absent.
    std::optional<std::string> value(std::string_view name) const;

  private:
    std::string raw_;
    unsigned status_ = 0;
    bool complete_ = false;
};

}  // namespace quorvane::layer
