/*
 * Encodes SIDs as bytes, takes them apart, converts them to and from text, and offers the Windows
 * calls built on that. makeSid is the encoder that parseSid ends in, and sidToString reads the
 * fields back through authorityOf and subAuthorities. sidLength is the validity test: code holding
 * a SID of unknown origin calls it before the functions that take the layout for granted. The
 * Windows calls report errors through fail, whereas parseSid merely returns false.
 */
#include "platform/posix/security/sids.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/posix/base/last_error.h"

namespace quorvane::layer {

namespace {

// Revision and count take one byte each and the authority six; the sub-authorities follow.
constexpr std::size_t kSidHeader = 8;

// Reads the whole text as decimal, or as hexadecimal after 0x, and refuses values above `limit`. A
// bare "0x" is too short for the prefix rule and fails as decimal at the x. After a failure
// `value` may hold a partial result.
bool parseNumber(std::wstring_view text, std::uint64_t limit, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    int base = 10;
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    value = 0;
    for (wchar_t c : text) {
        unsigned digit = 0;
        if (c >= L'0' && c <= L'9') {
            digit = static_cast<unsigned>(c - L'0');
        } else if (base == 16 && c >= L'a' && c <= L'f') {
            digit = static_cast<unsigned>(c - L'a' + 10);
        } else if (base == 16 && c >= L'A' && c <= L'F') {
            digit = static_cast<unsigned>(c - L'A' + 10);
        } else {
            return false;
        }
        // Testing before the multiplication keeps the sum from overflowing. With limit 4294967295
        // and 429496729 read so far, a digit 5 passes, as (limit - 5) / 10 is 429496729, but a 6
        // gives 429496728 and is refused.
        if (value > (limit - digit) / static_cast<unsigned>(base)) {
            return false;
        }
        value = value * static_cast<unsigned>(base) + digit;
    }
    return true;
}

}  // namespace

// `subs` may hold at most SID_MAX_SUB_AUTHORITIES values, or sidLength will reject the result;
// parseSid checks this beforehand. Authority 5 with {32, 544} gives 8 + 4 * 2 = 16 bytes.
SidBytes makeSid(std::uint64_t authority, const std::vector<DWORD>& subs) {
    SidBytes sid(kSidHeader + 4 * subs.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(subs.size());
    for (int i = 0; i < 6; ++i) {
        // The highest byte goes first, so authority 5 leaves sid[2] to sid[6] zero and puts 5 in
        // sid[7].
        sid[2 + static_cast<std::size_t>(i)] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    }
    // Unlike the authority, the sub-authorities keep the host's byte order.
    std::memcpy(sid.data() + kSidHeader, subs.data(), 4 * subs.size());
    return sid;
}

std::size_t sidLength(const void* sid) {
    if (sid == nullptr) {
        return 0;
    }
    const auto* bytes = static_cast<const BYTE*>(sid);
    // Only the first two bytes are looked at; that the memory behind them holds the full length is
    // for the caller to ensure.
    if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES) {
        return 0;
    }
    return kSidHeader + 4 * std::size_t{bytes[1]};
}

SidBytes copySid(const void* sid) {
    const auto* bytes = static_cast<const BYTE*>(sid);
    return SidBytes(bytes, bytes + sidLength(sid));
}

// Indexes the count byte straight away, so an empty SidBytes must not be passed.
std::vector<DWORD> subAuthorities(const SidBytes& sid) {
    std::vector<DWORD> subs(sid[1]);
    std::memcpy(subs.data(), sid.data() + kSidHeader, 4 * subs.size());
    return subs;
}

std::uint64_t authorityOf(const SidBytes& sid) {
    std::uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) {
        authority = (authority << 8) | sid[2 + static_cast<std::size_t>(i)];
    }
    return authority;
}

bool parseSid(std::wstring_view text, SidBytes& sid) {
    static const struct {
        const wchar_t* alias;
        const SidBytes& sid;
    } aliases[] = {
        {L"SY", kSystemSid},   {L"BA", kAdministratorsSid},     {L"BU", kUsersSid},
        {L"WD", kEveryoneSid}, {L"AU", kAuthenticatedUsersSid}, {L"CO", kCreatorOwnerSid},
    };
    // Aliases match in upper case only, although the S of the long form may be either case.
    for (const auto& entry : aliases) {
        if (text == entry.alias) {
            sid = entry.sid;
            return true;
        }
    }
    // S-1-<authority>-<sub>..., the authority decimal or hexadecimal, each sub 32 bits.
    if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text.substr(1, 3) != L"-1-") {
        return false;
    }
    std::vector<std::wstring_view> fields;
    std::size_t start = 4;
    while (true) {
        const std::size_t dash = text.find(L'-', start);
        // "S-1-5-32-544" yields the fields 5, 32 and 544. A trailing or doubled dash yields an
        // empty field, which parseNumber refuses.
        fields.push_back(text.substr(start, dash == std::wstring_view::npos ? dash : dash - start));
        if (dash == std::wstring_view::npos) {
            break;
        }
        start = dash + 1;
    }
    // One field is the authority; between 1 and 15 sub-authorities must follow it.
    if (fields.size() < 2 || fields.size() > 1u + SID_MAX_SUB_AUTHORITIES) {
        return false;
    }
    std::uint64_t authority = 0;
    // The limit is the largest value that fits the authority's six bytes.
    if (!parseNumber(fields[0], 0xFFFFFFFFFFFFull, authority)) {
        return false;
    }
    std::vector<DWORD> subs;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        std::uint64_t value = 0;
        if (!parseNumber(fields[i], 0xFFFFFFFFull, value)) {
            return false;
        }
        subs.push_back(static_cast<DWORD>(value));
    }
    sid = makeSid(authority, subs);
    return true;
}

// `sid` must be valid, since the field readers index into the copy without a check;
// ConvertSidToStringSidW tests it first.
std::wstring sidToString(const void* sid) {
    const SidBytes bytes = copySid(sid);
    const std::uint64_t authority = authorityOf(bytes);
    std::wstring text = L"S-1-";
    // An authority of 2^32 or more is written as 0x and twelve hexadecimal digits, a smaller one
    // in decimal. parseSid accepts both forms.
    if (authority >> 32 != 0) {
        wchar_t hex[20];
        std::swprintf(hex, 20, L"0x%012llX", static_cast<unsigned long long>(authority));
        text += hex;
    } else {
        text += std::to_wstring(authority);
    }
    for (DWORD sub : subAuthorities(bytes)) {
        text += L'-';
        text += std::to_wstring(sub);
    }
    return text;
}

}  // namespace quorvane::layer

using namespace quorvane::layer;

// The domain SID is ignored, as none of the SIDs offered here depends on a domain.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID sid, DWORD* sidSize) {
    const SidBytes* known = nullptr;
    switch (type) {
        case WinWorldSid:
            known = &kEveryoneSid;
            break;
        case WinCreatorOwnerSid:
            known = &kCreatorOwnerSid;
            break;
        case WinAuthenticatedUserSid:
            known = &kAuthenticatedUsersSid;
            break;
        case WinLocalSystemSid:
            known = &kSystemSid;
            break;
        case WinBuiltinAdministratorsSid:
            known = &kAdministratorsSid;
            break;
        case WinBuiltinUsersSid:
            known = &kUsersSid;
            break;
        default:
            return fail(ERROR_INVALID_PARAMETER);
    }
    if (sidSize == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const auto needed = static_cast<DWORD>(known->size());
    // The needed size is reported even on failure, so a caller can ask with a null buffer,
    // allocate and call again; for WinBuiltinAdministratorsSid it learns 16.
    if (*sidSize < needed || sid == nullptr) {
        *sidSize = needed;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, known->data(), needed);
    *sidSize = needed;
    return TRUE;
}

// FALSE means either different or invalid. The last error tells which: it is cleared for two valid
// SIDs and ERROR_INVALID_SID otherwise.
BOOL EqualSid(PSID sid1, PSID sid2) {
    const std::size_t length = sidLength(sid1);
    if (length == 0 || sidLength(sid2) == 0) {
        return fail(ERROR_INVALID_SID);
    }
    ::SetLastError(ERROR_SUCCESS);
    // Lengths are compared first, so memcmp stays within both SIDs.
    return length == sidLength(sid2) && std::memcmp(sid1, sid2, length) == 0 ? TRUE : FALSE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid) {
    if (sid == nullptr || stringSid == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (sidLength(sid) == 0) {
        return fail(ERROR_INVALID_SID);
    }
    const std::wstring text = sidToString(sid);
    // The string is malloc'ed and passes to the caller, who frees it; the extra character is the
    // terminator.
    auto* copy = static_cast<LPWSTR>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::wmemcpy(copy, text.c_str(), text.size() + 1);
    *stringSid = copy;
    return TRUE;
}
