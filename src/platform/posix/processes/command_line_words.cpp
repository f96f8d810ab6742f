// The command line of a child, split into its arguments as the Microsoft C runtime splits it.

#include "platform/posix/processes/command_line_words.h"

namespace quorvane::layer {

namespace {

bool isBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// The program's name, which knows no escapes: up to the closing quote when it starts with one,
// else up to the first blank.
std::wstring firstWord(const std::wstring& line, std::size_t& at) {
    if (at < line.size() && line[at] == L'"') {
        const std::size_t end = line.find(L'"', at + 1);
        std::wstring word =
            line.substr(at + 1, end == std::wstring::npos ? std::wstring::npos : end - at - 1);
        at = end == std::wstring::npos ? line.size() : end + 1;
        return word;
    }
    std::wstring word;
    while (at < line.size() && !isBlank(line[at])) {
        word += line[at++];
    }
    return word;
}

// A run of backslashes: 2n before a quote are n and leave the quote to open or close a quoted
// part, 2n+1 are n and a literal quote; before anything else they are literal.
void appendBackslashes(const std::wstring& line, std::size_t& at, std::wstring& word) {
    std::size_t count = 0;
    while (at < line.size() && line[at] == L'\\') {
        ++count;
        ++at;
    }
    if (at >= line.size() || line[at] != L'"') {
        word.append(count, L'\\');
        return;
    }
    word.append(count / 2, L'\\');
    if (count % 2 == 1) {
        word += L'"';
        ++at;
    }
}

// An argument after the first, starting at a character that is no blank: it ends at a blank
// outside a quoted part; "" inside a quoted part is a literal quote.
std::wstring nextWord(const std::wstring& line, std::size_t& at) {
    std::wstring word;
    bool quoted = false;
    while (at < line.size() && (quoted || !isBlank(line[at]))) {
        if (line[at] == L'\\') {
            appendBackslashes(line, at, word);
        } else if (line[at] != L'"') {
            word += line[at++];
        } else if (quoted && at + 1 < line.size() && line[at + 1] == L'"') {
            word += L'"';
            at += 2;
        } else {
            quoted = !quoted;
            ++at;
        }
    }
    return word;
}

}  // namespace

std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
    std::size_t at = 0;
    std::vector<std::wstring> words{firstWord(line, at)};
    for (;;) {
        while (at < line.size() && isBlank(line[at])) {
            ++at;
        }
        if (at >= line.size()) {
            return words;
        }
        words.push_back(nextWord(line, at));
    }
}

}  // namespace quorvane::layer
