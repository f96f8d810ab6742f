// The status record formatter: for a phase word (lower-case letters, as every phase is) and any
// numbers, the record is one line ending in one LF with seven '|' fields that read back as the
// values given.

#include <charconv>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "status/status_file.h"

using quorvane::fuzz::require;

namespace {

// Takes up to sizeof(T) bytes from the front and moves the caller's data and size past them, so
// the order of calls fixes which bytes feed which number. Short input leaves the rest zero: with 3
// bytes left, a 64-bit value gets those 3 and size becomes 0.
template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
    T value{};
    const std::size_t n = size < sizeof value ? size : sizeof value;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

template <typename T>
bool readsAs(std::string_view field, T expected) {
    T value{};
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // from_chars stops at the first character outside the number, so the end check is what refuses
    // a field such as "12x".
    return error == std::errc{} && end == field.data() + field.size() && value == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytesDone = take<std::uint64_t>(data, size);
    const auto total = take<std::uint64_t>(data, size);
    const auto rate = take<std::uint64_t>(data, size);
    const auto attempt = take<std::int32_t>(data, size);
    const auto code = take<std::uint32_t>(data, size);
    std::string phase;
    // The phase is what follows the 32 bytes of numbers, possibly nothing. The modulo keeps '|'
    // and LF out of it, either of which would upset the splitting below.
    for (std::size_t i = 0; i < size; ++i) {
        phase += static_cast<char>('a' + data[i] % 26);
    }

    const std::string record =
        quorvane::formatStatusRecord(phase, bytesDone, total, rate, attempt, code);
    require(!record.empty() && record.back() == '\n');
    require(record.find('\n') == record.size() - 1);
    std::vector<std::string_view> fields;
    std::string_view rest(record.data(), record.size() - 1);
    for (std::size_t bar; (bar = rest.find('|')) != std::string_view::npos;) {
        fields.push_back(rest.substr(0, bar));
        rest.remove_prefix(bar + 1);
    }
    // The loop stores only text that a bar follows, so the last field is added here: six bars make
    // seven fields.
    fields.push_back(rest);
    require(fields.size() == 7);
    require(fields[0] == "FAC_PROGRESS" && fields[1] == phase);
    require(readsAs(fields[2], bytesDone) && readsAs(fields[3], total) && readsAs(fields[4], rate));
    require(readsAs(fields[5], attempt) && readsAs(fields[6], code));
    return 0;
}
