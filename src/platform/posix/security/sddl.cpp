// SDDL text to a self-relative security descriptor: owner, group and DACL with allowing and
// denying entries. A SACL is not needed by the system and is refused like any unknown part.

#include <string>
#include <string_view>

#include "platform/posix/base/last_error.h"
#include "platform/posix/security/security_descriptor.h"

namespace quorvane::layer {

namespace {

// A part starts at "O:", "G:", "D:" or "S:"; a SID string such as "S-1-5-18" never has a colon.
bool partStartsAt(std::wstring_view text, std::size_t i) {
    // The length test comes first so that a letter at the very end of the text is never looked
    // past.
    return i + 1 < text.size() && text[i + 1] == L':' &&
           (text[i] == L'O' || text[i] == L'G' || text[i] == L'D' || text[i] == L'S');
}

// Returns the text's length when no further part follows, so the last part runs to the end. The
// scan also passes over entries: the "D;" that opens a denying entry has no colon and does not
// split the list.
std::size_t nextPart(std::wstring_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && !partStartsAt(text, i)) {
        ++i;
    }
    return i;
}

// Two-letter codes, concatenated; every code must be known.
template <std::size_t N>
bool parseCodes(std::wstring_view text, const std::pair<const wchar_t*, DWORD> (&table)[N],
                DWORD& value) {
    // Empty text is valid and gives 0. "OICI" is taken as OI, then CI, and their bits are
    // combined; a repeated code changes nothing, and a leftover single letter as in "OIC" fails.
    value = 0;
    while (!text.empty()) {
        bool known = false;
        for (const auto& [code, bits] : table) {
            if (text.starts_with(code)) {
                value |= bits;
                text.remove_prefix(2);
                known = true;
                break;
            }
        }
        if (!known) {
            return false;
        }
    }
    return true;
}

bool parseRights(std::wstring_view text, ACCESS_MASK& mask) {
    // A bare "0x" has no digits, so it falls through to the code table and is refused there.
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        std::uint64_t value = 0;
        for (wchar_t c : text.substr(2)) {
            const int digit = (c >= L'0' && c <= L'9')   ? c - L'0'
                              : (c >= L'a' && c <= L'f') ? c - L'a' + 10
                              : (c >= L'A' && c <= L'F') ? c - L'A' + 10
                                                         : -1;
            // The limit is tested after each digit, so the 64-bit value cannot wrap however long
            // the text is. 0x1FFFFFFFF fails at its ninth digit, while leading zeros do no harm.
            if (digit < 0 || (value = value * 16 + static_cast<unsigned>(digit)) > 0xFFFFFFFFu) {
                return false;
            }
        }
        mask = static_cast<ACCESS_MASK>(value);
        return true;
    }
    static const std::pair<const wchar_t*, DWORD> rights[] = {
        {L"GA", GENERIC_ALL},
        {L"GR", GENERIC_READ},
        {L"GW", GENERIC_WRITE},
        {L"GX", GENERIC_EXECUTE},
        {L"SD", DELETE},
        {L"RC", READ_CONTROL},
        {L"WD", WRITE_DAC},
        {L"WO", WRITE_OWNER},
        {L"FA", FILE_ALL_ACCESS},
        {L"FR", FILE_GENERIC_READ},
        {L"FW", FILE_GENERIC_WRITE},
        {L"FX", FILE_GENERIC_EXECUTE},
    };
    return parseCodes(text, rights, mask);
}

// "(type;flags;rights;object guid;inherit object guid;sid)" without the parentheses.
DWORD parseAce(std::wstring_view text, AceEntry& ace) {
    std::wstring_view fields[6];
    for (int i = 0; i < 6; ++i) {
        const std::size_t semicolon = text.find(L';');
        // The first five fields must end with a semicolon and the sixth must not contain one, so
        // both too few and too many fields are refused. For the sixth, the search result is npos
        // and substr takes all that remains.
        if ((i < 5) == (semicolon == std::wstring_view::npos)) {
            return ERROR_INVALID_ACL;
        }
        fields[i] = text.substr(0, semicolon);
        text.remove_prefix(i < 5 ? semicolon + 1 : text.size());
    }
    if (fields[0] == L"A") {
        ace.type = ACCESS_ALLOWED_ACE_TYPE;
    } else if (fields[0] == L"D") {
        ace.type = ACCESS_DENIED_ACE_TYPE;
    } else {
        return ERROR_INVALID_ACL;
    }
    static const std::pair<const wchar_t*, DWORD> flags[] = {
        {L"OI", OBJECT_INHERIT_ACE},
        {L"CI", CONTAINER_INHERIT_ACE},
        {L"NP", NO_PROPAGATE_INHERIT_ACE},
        {L"IO", INHERIT_ONLY_ACE},
        {L"ID", INHERITED_ACE},
    };
    DWORD aceFlags = 0;
    // Both guid fields must be present but empty, as in "A;OICI;FA;;;S-1-5-18", since only plain
    // allowing and denying entries are built.
    if (!parseCodes(fields[1], flags, aceFlags) || !parseRights(fields[2], ace.mask) ||
        !fields[3].empty() || !fields[4].empty()) {
        return ERROR_INVALID_ACL;
    }
    ace.flags = static_cast<BYTE>(aceFlags);
    // A bad SID inside an entry makes the whole list invalid, not the SID.
    return parseSid(fields[5], ace.sid) ? ERROR_SUCCESS : ERROR_INVALID_ACL;
}

DWORD parseDacl(std::wstring_view text, DescriptorParts& parts) {
    parts.daclPresent = true;
    // Control flags stand before the first entry, in any order: "PAI(" sets protected, then
    // auto-inherited. What is left at the parenthesis, or nothing, goes to the entry loop.
    while (!text.empty() && text[0] != L'(') {
        if (text.starts_with(L"P")) {
            parts.control |= SE_DACL_PROTECTED;
            text.remove_prefix(1);
        } else if (text.starts_with(L"AI")) {
            parts.control |= SE_DACL_AUTO_INHERITED;
            text.remove_prefix(2);
        } else if (text.starts_with(L"AR")) {
            parts.control |= SE_DACL_AUTO_INHERIT_REQ;
            // Compared with the whole remaining text, so flags may precede it but no entry may
            // follow. This is a null DACL, which grants everyone full access, unlike the empty
            // list of a plain "D:", which grants nothing.
            text.remove_prefix(2);
        } else if (text == L"NO_ACCESS_CONTROL") {
            parts.daclNull = true;
            return ERROR_SUCCESS;
        } else {
            return ERROR_INVALID_PARAMETER;
        }
    }
    // A list too long for an ACL is refused at the entry that outgrows it, before the rest of
    // the text is read.
    std::size_t aclSize = sizeof(ACL);
    // Entries must follow each other directly; a space between two of them is refused. Each one
    // ends at the first closing parenthesis.
    while (!text.empty()) {
        const std::size_t close = text.find(L')');
        if (text[0] != L'(' || close == std::wstring_view::npos) {
            return ERROR_INVALID_ACL;
        }
        AceEntry ace;
        if (const DWORD error = parseAce(text.substr(1, close - 1), ace); error != ERROR_SUCCESS) {
            return error;
        }
        aclSize += aceLength(ace);
        if (aclSize > kLongestAcl) {
            return ERROR_INVALID_ACL;
        }
        parts.dacl.push_back(std::move(ace));
        text.remove_prefix(close + 1);
    }
    return ERROR_SUCCESS;
}

// Parts may come in any order, each at most once. Empty text succeeds with no parts set. After an
// error `parts` may be half filled, so the caller must drop it.
DWORD parseDescriptor(std::wstring_view text, DescriptorParts& parts) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (!partStartsAt(text, at)) {
            return ERROR_INVALID_PARAMETER;
        }
        const wchar_t part = text[at];
        // In "O:BAG:BA" the search from 2 stops at 4, which makes the owner's value "BA" and the
        // group the next part.
        const std::size_t end = nextPart(text, at + 2);
        const std::wstring_view value = text.substr(at + 2, end - at - 2);
        std::optional<SidBytes>* sid = part == L'O'   ? &parts.owner
                                       : part == L'G' ? &parts.group
                                                      : nullptr;
        if (sid != nullptr) {
            SidBytes parsed;
            if (sid->has_value()) {
                return ERROR_INVALID_PARAMETER;
            }
            if (!parseSid(value, parsed)) {
                return ERROR_INVALID_SID;
            }
            *sid = std::move(parsed);
        } else if (part == L'D' && !parts.daclPresent) {
            // parseDacl sets daclPresent before anything else, so even an empty "D:" makes a
            // second one an error. "S:" ends in the refusal below as well.
            if (const DWORD error = parseDacl(value, parts); error != ERROR_SUCCESS) {
                return error;
            }
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        at = end;
    }
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace quorvane::layer

using namespace quorvane::layer;

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR stringSecurityDescriptor,
                                                          DWORD stringSDRevision,
                                                          PSECURITY_DESCRIPTOR* securityDescriptor,
                                                          PULONG securityDescriptorSize) {
    if (stringSecurityDescriptor == nullptr || securityDescriptor == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (stringSDRevision != SDDL_REVISION_1) {
        return fail(ERROR_UNKNOWN_REVISION);
    }
    // The text is parsed completely into this local before the caller's pointer is handed to
    // buildDescriptor, so a syntax error leaves the output untouched.
    DescriptorParts parts;
    if (const DWORD error = parseDescriptor(stringSecurityDescriptor, parts);
        error != ERROR_SUCCESS) {
        return fail(error);
    }
    if (const DWORD error = buildDescriptor(parts, *securityDescriptor, securityDescriptorSize);
        error != ERROR_SUCCESS) {
        return fail(error);
    }
    return TRUE;
}
