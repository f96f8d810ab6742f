#pragma once

// The request side of the test release server's HTTP/1.1: the request head and the Range header.

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/release_server.h"

namespace quorvane::test {

// Parses a request head: the request line, the header lines and the empty line that ends them
// (`head` runs up to and including that CR LF CR LF). Empty for a malformed head.
std::optional<RecordedRequest> parseRequestHead(std::string_view head);

// What a Range header asks of an entity of `size` bytes.
struct RangeRequest {
    enum class Kind {
        Whole,          // no usable single byte range: answer with the whole entity
        Satisfiable,    // bytes first to last (inclusive) of the entity
        Unsatisfiable,  // the range starts at or beyond the end of the entity
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// A single "bytes=F-L", "bytes=F-" or "bytes=-N" range; syntax errors and lists of several
// ranges give Whole, as a server may answer them with the whole entity.
RangeRequest parseRange(std::string_view value, std::uint64_t size);

}  // namespace quorvane::test
