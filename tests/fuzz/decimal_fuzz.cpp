// parseDecimalU64 against a reference computed in 128 bits: it accepts exactly the non-empty runs
// of ASCII digits whose value fits in 64 bits, and then yields that value.

#include "fuzz/fuzz_input.h"
#include "http/http_text.h"

using quorvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring text = quorvane::fuzz::text(data, size);

    bool digitsOnly = !text.empty();
    bool fits = true;
    unsigned __int128 reference = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            digitsOnly = false;
            break;
        }
        reference = reference * 10 + static_cast<unsigned>(c - L'0');
        if (reference > UINT64_MAX) {
            fits = false;
            break;
        }
    }

    constexpr std::uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;
    std::uint64_t value = kUntouched;
    const bool accepted = quorvane::parseDecimalU64(text, value);
    require(accepted == (digitsOnly && fits));
    if (accepted) {
        require(value == static_cast<std::uint64_t>(reference));
    }
    if (text.empty()) {
        require(value == kUntouched);
    }
    return 0;
}
