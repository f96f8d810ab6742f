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

FileHandle openDirectoryEntry(const std::wstring& path) {
    // Share modes bind only handles with data access: listing is what makes the missing delete
    // sharing hold the name against renames and deletes.
    FileHandle handle(
        ::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
    return handle;
}

void requireRealDirectory(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throwFailure(FailureKind::FileSystem, ERROR_ACCESS_DENIED, false);
    }
}

FileHandle createSecureDirectory(const std::wstring& path) {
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

    // Kind, owner and DACL come from one open of the entry: judged by name twice, the name
    // could lead to one object for the first question and to another for the second.
    FileHandle directory = openDirectoryEntry(path);
    requireRealDirectory(directory.get());
    verifyDirectorySecurity(directory.get());
    return directory;
}

bool isTrustedSid(PSID sid) {
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD administratorsSize = sizeof administrators;
    DWORD systemSize = sizeof system;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators,
                              &administratorsSize) ||
        !::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false);
    }
    return ::EqualSid(sid, administrators) || ::EqualSid(sid, system) || isWineTestOnlyTrustee(sid);
}

void verifyDirectorySecurity(HANDLE directory) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD result = ::GetSecurityInfo(directory, SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, descriptor.put());
    if (result != ERROR_SUCCESS) {
        throwFailure(FailureKind::FileSystem, result, false);
    }

    bool passed = owner != nullptr && dacl != nullptr && isTrustedSid(owner);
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
                if ((allowed->Mask & writeRightsMask) != 0 && !isTrustedSid(&allowed->SidStart)) {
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
