#include "platform/posix/base/text.h"

#include <signal.h>

#include <cstring>
#include <cwchar>
#include <optional>
#include <vector>

#include "platform/posix/base/last_error.h"

namespace quorvane::layer {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

bool isScalarValue(char32_t c) {
    return c <= 0x10FFFF && !isSurrogate(c);
}

// One code point of wide text and the wide characters it took: a UTF-16 surrogate pair is two,
// anything else one. `valid` is false where the text holds no scalar value.
struct WideCodePoint {
    char32_t value;
    std::size_t width;
    bool valid;
};

WideCodePoint codePointAt(std::wstring_view text, std::size_t at) {
    const auto first = static_cast<char32_t>(text[at]);
    const bool high = first >= 0xD800 && first <= 0xDBFF;
    if (high && at + 1 < text.size()) {
        const auto second = static_cast<char32_t>(text[at + 1]);
        if (second >= 0xDC00 && second <= 0xDFFF) {
            return {0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00), 2, true};
        }
    }
    if (!isScalarValue(first)) {
        return {kReplacement, 1, false};
    }
    return {first, 1, true};
}

void appendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// How many bytes the UTF-8 sequence that `lead` starts claims; 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead >> 5) == 0x6) {
        return 2;
    }
    if ((lead >> 4) == 0xE) {
        return 3;
    }
    return (lead >> 3) == 0x1E ? 4 : 0;
}

// The code point of the `length` bytes at `at`, or nothing unless they are one well-formed
// sequence: every continuation byte present, the shortest form (an overlong "/" must not pass as
// one), and a scalar value.
std::optional<char32_t> decodeSequence(std::string_view text, std::size_t at, std::size_t length) {
    if (length == 0 || length > text.size() - at) {
        return std::nullopt;
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const auto lead = static_cast<unsigned char>(text[at]);
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (next & 0x3F);
    }
    if (c < kSmallest[length] || !isScalarValue(c)) {
        return std::nullopt;
    }
    return c;
}

}  // namespace

Utf8Text encodeUtf8(std::wstring_view text) {
    Utf8Text out;
    out.bytes.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const WideCodePoint c = codePointAt(text, at);
        out.replaced = out.replaced || !c.valid;
        appendUtf8(c.value, out.bytes);
        at += c.width;
    }
    return out;
}

std::string toUtf8(std::wstring_view text) {
    return encodeUtf8(text).bytes;
}

// A malformed sequence costs one U+FFFD for its first byte; decoding goes on at the next.
std::wstring fromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(text[at]));
        const std::optional<char32_t> c = decodeSequence(text, at, length);
        out += static_cast<wchar_t>(c.value_or(kReplacement));
        at += c ? length : 1;
    }
    return out;
}

int runWithWideArguments(int argc, char** argv, int (*entry)(int, const wchar_t* const*)) {
    // On Windows a write to a pipe whose reader has gone fails and the process goes on, the C
    // runtime's writes (printf) as much as WriteFile: the host's SIGPIPE must not end it.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(fromUtf8(argv[i]));
    }
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& argument : arguments) {
        pointers.push_back(argument.c_str());
    }
    pointers.push_back(nullptr);
    return entry(argc, pointers.data());
}

}  // namespace quorvane::layer

using namespace quorvane::layer;

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideText, int cchWideChar,
                        LPSTR multiByteText, int cbMultiByte, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar) {
    // UTF-8 has no default character: Windows refuses one for it.
    if (codePage != CP_UTF8 || wideText == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && multiByteText == nullptr) || defaultChar != nullptr ||
        usedDefaultChar != nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
        fail(ERROR_INVALID_FLAGS);
        return 0;
    }
    // Windows takes any negative length as -1.
    const std::size_t length =
        cchWideChar < 0 ? std::wcslen(wideText) + 1 : static_cast<std::size_t>(cchWideChar);
    const Utf8Text utf8 = encodeUtf8(std::wstring_view(wideText, length));
    if (utf8.replaced && (flags & WC_ERR_INVALID_CHARS) != 0) {
        fail(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    const std::string& text = utf8.bytes;
    if (cbMultiByte == 0) {
        return static_cast<int>(text.size());
    }
    if (text.size() > static_cast<std::size_t>(cbMultiByte)) {
        fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(multiByteText, text.data(), text.size());
    return static_cast<int>(text.size());
}
