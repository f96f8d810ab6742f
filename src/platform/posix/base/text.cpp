/*
 * Converts between the layer's wide text, one code point in each wchar_t, and the host's UTF-8.
 * Neither direction reports an error: what cannot be converted becomes U+FFFD and the rest of the
 * text goes on. WideCharToMultiByte puts the Windows argument checks and buffer rules around
 * toUtf8, and runWithWideArguments uses fromUtf8 for the command line.
 */
#include "platform/posix/base/text.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/posix/base/last_error.h"

namespace quorvane::layer {

std::string toUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wide : text) {
        auto c = static_cast<char32_t>(wide);
        // A negative wchar_t becomes a huge char32_t in the cast, so the upper limit catches it
        // too.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // U+20AC takes this branch and becomes E2 82 AC: four bits in the lead byte, then six
            // in each following byte.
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
    return out;
}

std::wstring fromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length of the sequence; 0 marks a byte that
        // cannot start one, such as a stray continuation byte.
        const int length = lead < 0x80           ? 1
                           : (lead >> 5) == 0x6  ? 2
                           : (lead >> 4) == 0xE  ? 3
                           : (lead >> 3) == 0x1E ? 4
                                                 : 0;
        char32_t c = 0xFFFD;
        // A sequence cut off by the end of the text advances by one byte, so a final E2 82 yields
        // two U+FFFD. The test also keeps the inner loop within the text.
        if (length == 0 || i + length > text.size()) {
            i += 1;
        } else {
            // The mask keeps the payload bits of the lead byte: for length 3 it is 0x0F, so E2
            // gives 2, then 82 makes it 0x82 and AC makes it 0x20AC.
            c = length == 1 ? lead : lead & (0x7F >> length);
            bool valid = true;
            for (int k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                valid = valid && (next & 0xC0) == 0x80;
                c = (c << 6) | (next & 0x3F);
            }
            if (!valid) {
                c = 0xFFFD;
                // Only the lead byte is given up, so the bytes after it are read afresh: E2 41 42
                // becomes U+FFFD, "A", "B".
                i += 1;
            } else {
                i += length;
            }
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

int runWithWideArguments(int argc, char** argv, int (*entry)(int, const wchar_t* const*)) {
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(fromUtf8(argv[i]));
    }
    // Collected only once `arguments` is complete, since its growth moves the strings and could
    // leave earlier pointers dangling. They stay valid until `entry` returns.
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& argument : arguments) {
        pointers.push_back(argument.c_str());
    }
    // Ends the array as argv does by convention; argc does not count it.
    pointers.push_back(nullptr);
    return entry(argc, pointers.data());
}

}  // namespace quorvane::layer

using namespace quorvane::layer;

// Returns 0 only on failure: empty input is refused, and every accepted character yields at least
// one byte.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideText, int cchWideChar,
                        LPSTR multiByteText, int cbMultiByte, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar) {
    // UTF-8 has no default character: Windows refuses one for it.
    if (codePage != CP_UTF8 || wideText == nullptr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (cbMultiByte > 0 && multiByteText == nullptr) ||
        defaultChar != nullptr || usedDefaultChar != nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags != 0) {
        fail(ERROR_INVALID_FLAGS);
        return 0;
    }
    const std::size_t length =
        cchWideChar == -1 ? std::wcslen(wideText) + 1 : static_cast<std::size_t>(cchWideChar);
    const std::string text = toUtf8(std::wstring_view(wideText, length));
    // The size query: for L"é" with -1 it answers 3, two bytes and the NUL. With an explicit
    // length no NUL is counted or written.
    if (cbMultiByte == 0) {
        return static_cast<int>(text.size());
    }
    // Checked before the copy, so a buffer that is too small stays untouched.
    if (text.size() > static_cast<std::size_t>(cbMultiByte)) {
        fail(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(multiByteText, text.data(), text.size());
    return static_cast<int>(text.size());
}
