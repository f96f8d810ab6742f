#include "cache/directory_security.h"

#include "common/build_settings.h"
#include "common/failure.h"
#include "platform/unique_handle.h"

namespace quorvane {

namespace {

// The test builds that run under Wine trust one more SID (see BuildSettings); release builds
// leave it empty, and then this is false for every SID.
bool isWineTestOnlyTrustee(PSID sid) {
    const std::wstring extra = kBuildSettings.wineTestOnlyTrustedSid;
    LPWSTR text = nullptr;
    if (extra.empty() || !::ConvertSidToStringSidW(sid, &text)) {
        return false;
    }
    const LocalMemory<LPWSTR> owner(text);
    return extra == text;
}

}  // namespace

void createSecureDirectory(const std::wstring& path) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kCacheDirectorySddl, SDDL_REVISION_1, descriptor.put(), nullptr)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    const BOOL created = ::CreateDirectoryW(path.c_str(), &attributes);
    const DWORD createError = ::GetLastError();
    descriptor.reset();
    if (!created && createError != ERROR_ALREADY_EXISTS) {
        throwFailure(FailureKind::FileSystem, createError, false);
    }

    const DWORD attributesOfEntry = ::GetFileAttributesW(path.c_str());
    if (attributesOfEntry == INVALID_FILE_ATTRIBUTES) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
    if ((attributesOfEntry & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributesOfEntry & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throwFailure(FailureKind::FileSystem, ERROR_ACCESS_DENIED, false);
    }
    verifyDirectorySecurity(path);
}

void verifyDirectorySecurity(const std::wstring& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD result = ::GetNamedSecurityInfoW(
        path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, nullptr, &dacl, nullptr, descriptor.put());
    if (result != ERROR_SUCCESS) {
        throwFailure(FailureKind::FileSystem, result, false);
    }

    BYTE administrators[SECURITY_MAX_SID_SIZE];
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD administratorsSize = sizeof administrators;
    DWORD systemSize = sizeof system;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators,
                              &administratorsSize)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
    const auto isTrusted = [&](PSID sid) {
        return ::EqualSid(sid, administrators) || ::EqualSid(sid, system) ||
               isWineTestOnlyTrustee(sid);
    };

    bool passed = owner != nullptr && dacl != nullptr && isTrusted(owner);
    const DWORD entryCount = dacl != nullptr ? dacl->AceCount : 0;
    for (DWORD index = 0; index < entryCount; ++index) {
        LPVOID entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) {
            passed = false;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE: {
                auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
                if ((allowed->Mask & writeRightsMask) != 0 && !isTrusted(&allowed->SidStart)) {
                    passed = false;
                }
                break;
            }
            case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
                // Their grants depend on objects or conditions this test cannot judge.
                passed = false;
                break;
            default:
                break;
        }
    }
    descriptor.reset();
    if (!passed) {
        throwFailure(FailureKind::FileSystem, ERROR_ACCESS_DENIED, false);
    }
}

}  // namespace quorvane
