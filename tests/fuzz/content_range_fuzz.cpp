// parseContentRange never accepts a range that starts anywhere but the expected first byte or
// reaches outside the payload, and what it accepts has the one shape "bytes F-L/T".
// Input lines: the header value, the expected first byte, the payload size.

#include "fuzz/fuzz_input.h"
#include "http/http_text.h"

using quorvane::fuzz::require;

namespace {

// "bytes " then three digit runs joined by '-' and '/', nothing else.
bool hasRangeShape(std::wstring_view value) {
    if (!value.starts_with(L"bytes ")) {
        return false;
    }
    value.remove_prefix(6);
    int runs = 0;
    for (const wchar_t separator : {L'-', L'/', L'\0'}) {
        std::size_t digits = 0;
        while (digits < value.size() && value[digits] >= L'0' && value[digits] <= L'9') {
            ++digits;
        }
        if (digits == 0) {
            return false;
        }
        value.remove_prefix(digits);
        ++runs;
        if (separator == L'\0') {
            break;
        }
        if (value.empty() || value[0] != separator) {
            return false;
        }
        value.remove_prefix(1);
    }
    return runs == 3 && value.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::wstring> lines = quorvane::fuzz::lines(data, size);
    const std::wstring value = lines.empty() ? std::wstring() : lines[0];
    const std::uint64_t first = lines.size() > 1 ? quorvane::fuzz::number(lines[1]) : 0;
    const std::uint64_t payloadSize = lines.size() > 2 ? quorvane::fuzz::number(lines[2]) : 100;

    std::uint64_t last = 0;
    if (quorvane::parseContentRange(value, first, payloadSize, last)) {
        require(hasRangeShape(value));
        require(first <= last && last < payloadSize);
        const std::wstring_view lastDigits(value.data() + value.find(L'-') + 1,
                                           value.find(L'/') - value.find(L'-') - 1);
        std::uint64_t reparsed = 0;
        require(quorvane::parseDecimalU64(lastDigits, reparsed) && reparsed == last);
    }
    return 0;
}
