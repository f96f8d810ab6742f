// How the layer collects an answer's header block from curl's lines and reads values out of it.

#include "platform/posix/winhttp/response_headers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::layer {
namespace {

ResponseHeaders collect(const std::vector<std::string>& lines) {
    ResponseHeaders headers;
    for (const std::string& line : lines) {
        headers.addLine(line);
    }
    return headers;
}

TEST(ResponseHeadersTest, KeepsOnlyTheFinalBlock) {
    const ResponseHeaders headers = collect({
        "HTTP/1.1 100 Continue\r\n",
        "X-Interim: 1\r\n",
        "\r\n",
        "HTTP/1.1 206 Partial Content\r\n",
        "Content-Range: bytes 0-0/10\r\n",
        "\r\n",
        "X-Trailer: late\r\n",
    });
    EXPECT_TRUE(headers.complete());
    EXPECT_EQ(headers.status(), 206u);
    EXPECT_EQ(headers.raw(), "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/10\r\n\r\n");
    EXPECT_EQ(headers.value("X-Interim"), std::nullopt);
    EXPECT_EQ(headers.value("X-Trailer"), std::nullopt);
}

TEST(ResponseHeadersTest, IsIncompleteUntilTheFinalBlankLine) {
    EXPECT_FALSE(collect({"HTTP/1.1 200 OK\r\n", "ETag: \"a\"\r\n"}).complete());
    EXPECT_FALSE(collect({"HTTP/1.1 103 Early Hints\r\n", "\r\n"}).complete());
}

TEST(ResponseHeadersTest, Values) {
    const ResponseHeaders headers = collect({
        "HTTP/1.1 200 OK\r\n",
        "etag:   \"abc\" \t\r\n",
        "Via: one\r\n",
        "X-Folded: first\r\n",
        "\t second\r\n",
        "VIA: two\r\n",
        "X-Empty:\r\n",
        "\r\n",
    });
    struct Case {
        const char* name;
        unsigned index;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"ETag", 0, "\"abc\""},  // name case ignored, value trimmed, inner text kept
        {"Via", 0, "one"},       // a repeated header: each occurrence on its own
        {"Via", 1, "two"},
        {"Via", 2, std::nullopt},         // past the last occurrence
        {"X-Folded", 0, "first second"},  // an obsolete continuation line joins its header
        {"X-Folded", 1, std::nullopt},
        {"X-Empty", 0, ""},  // present but empty
        {"Content-Length", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.index));
        EXPECT_EQ(headers.value(c.name, c.index), c.expected);
    }
}

// 64 KiB of head and no more, interim blocks included, so that a stream of 100 Continue blocks
// cannot stand in for one endless head.
TEST(ResponseHeadersTest, TakesNoMoreThan64KiBOfHead) {
    const std::string status = "HTTP/1.1 200 OK\r\n";                            // 17 bytes
    const std::string filler = "X-Filler: " + std::string(65500, 'f') + "\r\n";  // 65512 bytes
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";                 // 25 bytes
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool allTaken;
    };
    const Case cases[] = {
        {"65536 bytes", {status, filler, "X:1\r\n", "\r\n"}, true},
        {"65537 bytes", {status, filler, "X:12\r\n", "\r\n"}, false},
        {"an interim block counts", {interim, status, filler, "\r\n"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseHeaders headers;
        bool taken = true;
        for (const std::string& line : c.lines) {
            taken = taken && headers.addLine(line);
        }
        EXPECT_EQ(taken, c.allTaken);
        EXPECT_EQ(headers.complete(), c.allTaken);
    }
}

// curl frames the body by the last Content-Length line; a head whose lines differ has no one
// length, whichever line its reader judged.
TEST(ResponseHeadersTest, OneLengthOnlyWhenEveryContentLengthLineAgrees) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool oneLength;
    };
    const Case cases[] = {
        {"none", {}, true},
        {"one", {"Content-Length: 1\r\n"}, true},
        {"equal twice", {"Content-Length: 1\r\n", "content-length:  1\r\n"}, true},
        {"1, then 9437187", {"Content-Length: 1\r\n", "Content-Length: 9437187\r\n"}, false},
        {"a third that differs",
         {"Content-Length: 5\r\n", "Content-Length: 5\r\n", "Content-Length: 6\r\n"},
         false},
        {"empty, then 1", {"Content-Length:\r\n", "Content-Length: 1\r\n"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines{"HTTP/1.1 206 Partial Content\r\n"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        lines.push_back("\r\n");
        EXPECT_EQ(collect(lines).hasOneLength(), c.oneLength);
    }
}

TEST(ResponseHeadersTest, StatusLineParts) {
    struct Case {
        const char* line;
        const char* version;
        const char* text;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", "HTTP/1.1", "OK"},
        {"HTTP/1.1 404 Not Found\r\n", "HTTP/1.1", "Not Found"},
        {"HTTP/1.0 204 \r\n", "HTTP/1.0", ""},
        {"HTTP/1.1 200\r\n", "HTTP/1.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ResponseHeaders headers = collect({c.line, "\r\n"});
        EXPECT_EQ(headers.version(), c.version);
        EXPECT_EQ(headers.statusText(), c.text);
    }
}

}  // namespace
}  // namespace quorvane::layer
