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

// `sid` in its string form, for a reason on stderr.
std::wstring sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        return L"a SID that cannot be written out";
    }
    const LocalMemory<LPWSTR> owned(text);
    return text;
}

// The directory rights among kWriteRightsMask that `mask` holds, by their Windows names.
std::wstring writeRightsText(ACCESS_MASK mask) {
    struct Right {
        ACCESS_MASK bit;
        const wchar_t* name;
    };
    static constexpr Right kRights[] = {
        {FILE_ADD_FILE, L"FILE_ADD_FILE"},
        {FILE_ADD_SUBDIRECTORY, L"FILE_ADD_SUBDIRECTORY"},
        {FILE_WRITE_EA, L"FILE_WRITE_EA"},
        {FILE_DELETE_CHILD, L"FILE_DELETE_CHILD"},
        {FILE_WRITE_ATTRIBUTES, L"FILE_WRITE_ATTRIBUTES"},
        {DELETE, L"DELETE"},
        {WRITE_DAC, L"WRITE_DAC"},
        {WRITE_OWNER, L"WRITE_OWNER"},
        {GENERIC_WRITE, L"GENERIC_WRITE"},
        {GENERIC_ALL, L"GENERIC_ALL"},
    };
    std::wstring text;
    for (const Right& right : kRights) {
        if ((mask & right.bit) != 0) {
            text += (text.empty() ? L"" : L" | ") + std::wstring(right.name);
        }
    }
    return text;
}

// The cache descriptor, for creating `path` or making it private.
LocalMemory<PSECURITY_DESCRIPTOR> cacheDescriptor(const std::wstring& path) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kCacheDirectorySddl, SDDL_REVISION_1, descriptor.put(), nullptr)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false, path,
                     L"the security descriptor for it cannot be built");
    }
    return descriptor;
}

// The entry `path` names, itself and never behind a link; an empty handle, with the last error
// set, when it cannot be opened.
FileHandle tryOpenEntry(const std::wstring& path, DWORD access, DWORD shareMode) {
    return FileHandle(::CreateFileW(path.c_str(), access, shareMode, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

FileHandle openEntry(const std::wstring& path, DWORD access, DWORD shareMode) {
    FileHandle handle = tryOpenEntry(path, access, shareMode);
    if (!handle.valid()) {
        const DWORD error = ::GetLastError();
        throwFailure(FailureKind::FileSystem, error, false, path,
                     error == ERROR_SHARING_VIOLATION ? L"another process has it open"
                                                      : L"it cannot be opened");
    }
    return handle;
}

[[noreturn]] void refuse(const std::wstring& path, const std::wstring& reason) {
    throwFailure(FailureKind::FileSystem, ERROR_ACCESS_DENIED, false, path, reason);
}

// Refuses attributes that are not those of a real directory.
void requireDirectoryAttributes(DWORD attributes, const std::wstring& path) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        refuse(path, L"it is a reparse point (a link)");
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        refuse(path, L"it is not a directory");
    }
}

// Creates `path` with the cache descriptor unless it exists. An existing directory is never
// changed here.
void createUnlessPresent(const std::wstring& path) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor = cacheDescriptor(path);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    const BOOL created = ::CreateDirectoryW(path.c_str(), &attributes);
    const DWORD createError = ::GetLastError();
    if (!created && createError != ERROR_ALREADY_EXISTS) {
        throwFailure(FailureKind::FileSystem, createError, false, path, L"it cannot be created");
    }
}

// Requires `other`, opened by the name `path` after `judged`, to hold the object that `judged`
// holds; 5 otherwise.
void requireSameObject(HANDLE judged, HANDLE other, const std::wstring& path) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    if (!::GetFileInformationByHandle(judged, &first) ||
        !::GetFileInformationByHandle(other, &second)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false, path,
                     L"its attributes cannot be read");
    }
    if (first.dwVolumeSerialNumber != second.dwVolumeSerialNumber ||
        first.nFileIndexHigh != second.nFileIndexHigh ||
        first.nFileIndexLow != second.nFileIndexLow) {
        refuse(path, L"it was replaced while it was judged");
    }
}

// True when the DACL of the object that `directory` holds grants anyone other than SYSTEM and
// Administrators any right, to the directory or to what is made in it.
bool grantsOthers(HANDLE directory, const std::wstring& path) {
    PACL dacl = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD result = ::GetSecurityInfo(directory, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, descriptor.put());
    if (result != ERROR_SUCCESS) {
        throwFailure(FailureKind::FileSystem, result, false, path, L"its DACL cannot be read");
    }
    for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
        LPVOID entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) {
            refuse(path, L"an access entry of its DACL cannot be read");
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && allowed->Mask != 0 &&
            !isTrustedSid(&allowed->SidStart)) {
            return true;
        }
    }
    return dacl == nullptr;
}

// Gives the object that `handle` holds the cache descriptor's protected DACL.
void makePrivate(HANDLE handle, const std::wstring& path) {
    const LocalMemory<PSECURITY_DESCRIPTOR> descriptor = cacheDescriptor(path);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false, path,
                     L"the security descriptor for it cannot be read");
    }
    const DWORD result = ::SetSecurityInfo(
        handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, dacl, nullptr);
    if (result != ERROR_SUCCESS) {
        throwFailure(FailureKind::FileSystem, result, false, path,
                     L"it grants others rights, and its DACL cannot be made private");
    }
}

}  // namespace

FileHandle openDirectoryEntry(const std::wstring& path) {
    return openEntry(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

void requireRealDirectory(HANDLE handle, const std::wstring& path) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false, path,
                     L"its attributes cannot be read");
    }
    requireDirectoryAttributes(information.dwFileAttributes, path);
    // Asked after the handle is open, the name can only add a refusal: what it shows is judged
    // as strictly, and the handle stays what the checks rest on.
    const DWORD named = ::GetFileAttributesW(path.c_str());
    if (named == INVALID_FILE_ATTRIBUTES) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false, path,
                     L"its attributes cannot be read by its name");
    }
    requireDirectoryAttributes(named, path);
}

FileHandle createSecureDirectory(const std::wstring& path) {
    createUnlessPresent(path);
    // Kind, owner and DACL come from one open of the entry: judged by name twice, the name
    // could lead to one object for the first question and to another for the second.
    FileHandle directory = openDirectoryEntry(path);
    requireRealDirectory(directory.get(), path);
    verifyDirectorySecurity(directory.get(), path);
    return directory;
}

FileHandle createPrivateDirectory(const std::wstring& path) {
    FileHandle judged = createSecureDirectory(path);
    // Made private through a second open, for WRITE_DAC, that must lead to the object judged:
    // asked for with the first, WRITE_DAC would refuse someone else's directory before its
    // owner could be named.
    if (grantsOthers(judged.get(), path)) {
        const FileHandle writer = openEntry(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        requireSameObject(judged.get(), writer.get(), path);
        makePrivate(writer.get(), path);
    }
    // Held without delete sharing, so that no process renames or removes it while the run
    // works; share modes bind only handles with data access, so it is opened for listing. A
    // process that opened it before it was private may hold it without sharing, as on Windows,
    // for as long as it likes: the run then keeps the handle it judged, since the directory's
    // rights and its parent's let only SYSTEM and Administrators rename or remove it.
    FileHandle held = tryOpenEntry(path, READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!held.valid()) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_SHARING_VIOLATION) {
            throwFailure(FailureKind::FileSystem, error, false, path, L"it cannot be opened");
        }
        return judged;
    }
    requireSameObject(judged.get(), held.get(), path);
    return held;
}

bool isTrustedSid(PSID sid) {
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD administratorsSize = sizeof administrators;
    DWORD systemSize = sizeof system;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators,
                              &administratorsSize) ||
        !::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize)) {
        throwFailure(FailureKind::FileSystem, ::GetLastError(), false, L"SYSTEM and Administrators",
                     L"their SIDs cannot be made");
    }
    return ::EqualSid(sid, administrators) || ::EqualSid(sid, system) || isWineTestOnlyTrustee(sid);
}

void verifyDirectorySecurity(HANDLE directory, const std::wstring& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD result = ::GetSecurityInfo(directory, SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, descriptor.put());
    if (result != ERROR_SUCCESS) {
        throwFailure(FailureKind::FileSystem, result, false, path,
                     L"its owner and DACL cannot be read");
    }
    if (owner == nullptr) {
        refuse(path, L"it has no owner");
    }
    if (!isTrustedSid(owner)) {
        refuse(path, L"its owner is " + sidText(owner) + L", not SYSTEM or Administrators");
    }
    if (dacl == nullptr) {
        refuse(path, L"it has no DACL, which grants everyone full access");
    }
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        LPVOID entry = nullptr;
        if (!::GetAce(dacl, index, &entry)) {
            refuse(path, L"an access entry of its DACL cannot be read");
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE: {
                auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
                if ((allowed->Mask & kWriteRightsMask) != 0 && !isTrustedSid(&allowed->SidStart)) {
                    refuse(path, L"an access entry grants " + writeRightsText(allowed->Mask) +
                                     L" to " + sidText(&allowed->SidStart));
                }
                break;
            }
            case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
                // Their grants depend on objects or conditions this test cannot judge.
                refuse(path,
                       L"an access entry grants rights that depend on an object or a condition");
                break;
            default:
                break;
        }
    }
}

}  // namespace quorvane
