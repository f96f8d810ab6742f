/*
 * Checks fileDigest and isExpectedDigest on real files, with the host's sha256sum as an
 * independent reference. A test writes bytes through the host path, sets the expected digest and
 * size with useRelease, then hashes the same file through its Windows path. The size goes into
 * fileDigest and the digest into isExpectedDigest, so useRelease has to run before either value is
 * read from descriptor().
 */
#include "verify/file_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"
#include "payload/payload_generator.h"
#include "platform/win32.h"
#include "support/failure_of.h"
#include "support/held_by_child.h"
#include "support/test_machine.h"

namespace quorvane {
namespace {

// Payload sizes are built around this number to land below it, on a multiple (3 * 131072 = 393216)
// and just past one (2 * 131072 + 17 = 262161).
constexpr std::size_t kBlock = 131072;

class FileDigestTest : public test::MachineTest {
  protected:
    const std::wstring path_ = L"C:\\payload.part";

    std::string hostFile() const { return hostPath(path_); }

    // Truncates first, so a second call in one test replaces the old content completely.
    void writeFile(const std::vector<std::byte>& bytes) const {
        std::ofstream out(hostFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }

    std::string readFile() const {
        std::ifstream in(hostFile(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // What the host's own SHA-256 tool prints for the file.
    std::wstring sha256sum() const {
        const std::string command = "sha256sum '" + hostFile() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        // Room for 64 hex digits and the terminating null. fgets stops after 64 characters, before
        // the file name that sha256sum prints next.
        char line[65] = {};
        const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
        if (pipe != nullptr) {
            ::pclose(pipe);
        }
        EXPECT_TRUE(read);
        // Hex digits are ASCII, so widening them one by one is exact. After a failed read the
        // buffer is still zeroed and the result is empty.
        return std::wstring(line, line + std::char_traits<char>::length(line));
    }

    // Runs fileDigest only for what it throws. If nothing is thrown, the test is marked failed and
    // a default Failure is returned, so callers can go on comparing fields.
    Failure digestFailure() const {
        const std::optional<Failure> failure =
            test::failureOf([&] { fileDigest(path_, descriptor().expectedSize); });
        EXPECT_TRUE(failure) << "fileDigest did not throw";
        return failure.value_or(Failure{});
    }

    // Call this before fileDigest. The event is manual-reset, so it stays signalled however often
    // it is polled, and the process id in its name keeps test processes running side by side
    // apart.
    static void signalCancel() {
        const std::wstring name = L"Local\\QuorvaneDownloadCancel-" + std::to_wstring(::getpid());
        context().cancelEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
        ASSERT_TRUE(context().cancelEvent.valid());
        ASSERT_TRUE(::SetEvent(context().cancelEvent.get()));
    }
};

TEST_F(FileDigestTest, AcceptsTheGenuinePayloadAndRejectsAnyChangedByte) {
    struct Case {
        const char* name;
        std::size_t size;
    } cases[] = {
        {"one byte", 1},
        {"less than a block", 1000},
        {"exact multiple of the block", 3 * kBlock},
        {"blocks and a tail", 2 * kBlock + 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::byte> payload = test::makePayload(c.size);
        writeFile(payload);
        const std::wstring genuine = sha256sum();
        // Stops here on a bad reference, since every later check compares against it.
        ASSERT_EQ(genuine.size(), 64u);
        useRelease(genuine, c.size);

        EXPECT_EQ(fileDigest(path_, descriptor().expectedSize), genuine);
        EXPECT_TRUE(isExpectedDigest(fileDigest(path_, descriptor().expectedSize),
                                     descriptor().expectedDigest));

        // Flips one bit in the middle byte (index 500 of 1000, index 0 of 1). The size stays the
        // same, so only the digest can give the change away.
        payload[c.size / 2] ^= std::byte{0x01};
        writeFile(payload);
        const std::wstring changed = fileDigest(path_, descriptor().expectedSize);
        EXPECT_EQ(changed, sha256sum());
        EXPECT_EQ(changed.size(), 64u);
        EXPECT_NE(changed, genuine);
        EXPECT_FALSE(isExpectedDigest(changed, descriptor().expectedDigest));
    }
}

TEST_F(FileDigestTest, WrongSizeGivesNoDigestWithoutReading) {
    const std::vector<std::byte> payload = test::makePayload(kBlock + 5);
    writeFile(payload);
    const std::wstring genuine = sha256sum();
    // A pending cancel request stops the first read, so a digest that comes back empty instead
    // of cancelled shows that the size test came before any read.
    signalCancel();
    // The file has 131077 bytes, so 131078 and 131076 are tried: one too many and one too few. The
    // digest given to useRelease stays correct, leaving the size as the only mismatch.
    for (const std::uint64_t expected : {payload.size() + 1, payload.size() - 1}) {
        SCOPED_TRACE(expected);
        useRelease(genuine, expected);
        const std::wstring digest = fileDigest(path_, descriptor().expectedSize);
        EXPECT_EQ(digest, L"");
        EXPECT_FALSE(isExpectedDigest(digest, descriptor().expectedDigest));
    }
}

TEST_F(FileDigestTest, CancelRequestEndsHashingAndLeavesTheFile) {
    writeFile(test::makePayload(4 * kBlock));
    const std::string before = readFile();
    // The size matches the file, so hashing gets past the size test and meets the cancel request.
    useRelease(sha256sum(), before.size());
    signalCancel();

    const Failure f = digestFailure();
    EXPECT_EQ(f.kind, FailureKind::Cancelled);
    EXPECT_EQ(f.code, 1223u);
    EXPECT_FALSE(f.retryable);
    EXPECT_EQ(readFile(), before);
}

TEST_F(FileDigestTest, RefusesAFileThatAnotherProcessHoldsForWriting) {
    writeFile(test::makePayload(100));
    useRelease(sha256sum(), 100);

    // The child shares read access, so the refusal comes from fileDigest's own open, which does
    // not tolerate a writer.
    test::HeldByChild writer(path_, GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ);
    EXPECT_TRUE(writer.opened());

    const Failure f = digestFailure();
    EXPECT_EQ(f.kind, FailureKind::FileSystem);
    EXPECT_EQ(f.code, 32u);

    writer.end();
    // Once the writer is gone the file is readable again.
    EXPECT_TRUE(isExpectedDigest(fileDigest(path_, descriptor().expectedSize),
                                 descriptor().expectedDigest));
}

// The altered digit keeps the length at 64, while the 63-digit prefix catches a comparison that
// stops at the shorter string. Two empty strings are equal yet must be refused, because fileDigest
// returns an empty digest for a file of the wrong size.
TEST_F(FileDigestTest, AcceptsOnlyTheExpectedDigestInEitherCase) {
    const std::wstring lower = L"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    const std::wstring upper = L"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    struct Case {
        const char* name;
        std::wstring expected;
        std::wstring digest;
        bool accepted;
    } cases[] = {
        {"same", lower, lower, true},
        {"expected in capitals", upper, lower, true},
        {"one digit differs", lower, L"8" + lower.substr(1), false},
        {"prefix", lower, lower.substr(0, 63), false},
        {"empty digest", lower, L"", false},
        {"empty digest against an empty expectation", L"", L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isExpectedDigest(c.digest, c.expected), c.accepted);
    }
}

}  // namespace
}  // namespace quorvane
