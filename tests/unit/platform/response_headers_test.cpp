// How the layer collects an answer's header block from curl's lines and reads values out of it.

#include "platform/posix/response_headers.h"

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
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"ETag", "\"abc\""},           // name case ignored, value trimmed, inner text kept
        {"Via", "one, two"},           // repeated headers joined
        {"X-Folded", "first second"},  // an obsolete continuation line joins its header
        {"X-Empty", ""},               // present but empty
        {"Content-Length", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(headers.value(c.name), c.expected);
    }
}

}  // namespace
}  // namespace quorvane::layer
