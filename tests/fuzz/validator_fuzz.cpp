// The validator rules: toPrintableAscii keeps a text whole or not at all, and usableValidator
// passes a validator unchanged or refuses it for exactly a CR, an LF or more than 1024 bytes.

#include "fuzz/fuzz_input.h"
#include "http/http_text.h"

using quorvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring text = quorvane::fuzz::text(data, size);
    const std::string ascii = quorvane::toPrintableAscii(text);
    bool printable = true;
    for (wchar_t c : text) {
        printable = printable && c >= 0x20 && c <= 0x7E;
    }
    if (printable) {
        require(ascii.size() == text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            require(static_cast<wchar_t>(ascii[i]) == text[i]);
        }
    } else {
        require(ascii.empty());
    }

    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string usable = quorvane::usableValidator(raw);
    const bool acceptable = raw.size() <= 1024 && raw.find('\r') == std::string_view::npos &&
                            raw.find('\n') == std::string_view::npos;
    require(acceptable ? usable == raw : usable.empty());
    return 0;
}
