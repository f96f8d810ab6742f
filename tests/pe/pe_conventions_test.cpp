// The shipped executable as Windows and its administrators see it: header fields, the DLLs it
// needs, its manifest and its version resource, read from the file itself and, where Windows has
// an API for it, through the system's own reader as well.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "pe/pe_image.h"

namespace {

using quorvane::test::PeImage;
using quorvane::test::PeVersionInfo;

// The test runs in the executable's directory (see tests/CMakeLists.txt).
const std::string kExe = QUORVANE_FETCH_EXE_NAME;
const std::wstring kExeWide(kExe.begin(), kExe.end());

const PeImage& image() {
    static const PeImage instance = quorvane::test::readPeImage(kExe);
    return instance;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The supportedOS ids that Microsoft documents for each version of Windows, with the version
// number its PE header fields use.
struct WindowsVersion {
    const char* name;
    GUID id;
    unsigned major;
    unsigned minor;
};
const WindowsVersion kWindowsVersions[] = {
    {"Windows Vista",
     {0xe2011457, 0x1546, 0x43c5, {0xa5, 0xfe, 0x00, 0x8d, 0xee, 0xe3, 0xd3, 0xf0}},
     6,
     0},
    {"Windows 7",
     {0x35138b9a, 0x5d96, 0x4fbd, {0x8e, 0x2d, 0xa2, 0x44, 0x02, 0x25, 0xf9, 0x3a}},
     6,
     1},
    {"Windows 8",
     {0x4a2f28e3, 0x53b9, 0x4441, {0xba, 0x9c, 0xd6, 0x9d, 0x4a, 0x4a, 0x6e, 0x38}},
     6,
     2},
    {"Windows 8.1",
     {0x1f676c76, 0x80e1, 0x4239, {0x95, 0xbb, 0x83, 0xd0, 0xf6, 0xd0, 0xda, 0x78}},
     6,
     3},
    {"Windows 10 and 11",
     {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}},
     10,
     0},
};

TEST(PeConventions, HeaderDeclaresAConsoleProgramForWindows81AndLater) {
    struct Case {
        const char* field;
        unsigned actual;
        unsigned expected;
    };
    const PeImage& pe = image();
    const Case cases[] = {
        {"machine", pe.machine, IMAGE_FILE_MACHINE_AMD64},
        {"subsystem", pe.subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI},
        {"major subsystem version", pe.majorSubsystemVersion, 6},
        {"minor subsystem version", pe.minorSubsystemVersion, 3},
        {"major operating system version", pe.majorOperatingSystemVersion, 6},
        {"minor operating system version", pe.minorOperatingSystemVersion, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// Static linking keeps the C++ runtime, libgcc and winpthreads inside the executable; what it
// loads is part of every Windows installation.
TEST(PeConventions, ImportsOnlySystemDlls) {
    const std::vector<std::string> allowed = {"advapi32.dll", "bcrypt.dll", "kernel32.dll",
                                              "msvcrt.dll",   "ole32.dll",  "shell32.dll",
                                              "winhttp.dll"};
    const std::vector<std::string>& imported = image().importedDlls;
    for (const std::string& dll : imported) {
        SCOPED_TRACE(dll);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), lower(dll)), allowed.end())
            << "not a system DLL";
    }
    // The import table was found and read: the program cannot run without these two.
    for (const char* needed : {"kernel32.dll", "winhttp.dll"}) {
        SCOPED_TRACE(needed);
        EXPECT_TRUE(std::any_of(imported.begin(), imported.end(),
                                [&](const std::string& dll) { return lower(dll) == needed; }));
    }
}

TEST(PeConventions, ManifestRunsAsInvokerOnWindows81To11) {
    std::vector<const quorvane::test::PeResource*> manifests;
    for (const quorvane::test::PeResource& r : image().resources) {
        if (r.type == 24 /* RT_MANIFEST */) {
            manifests.push_back(&r);
        }
    }
    ASSERT_EQ(manifests.size(), 1u);
    // The loader applies only the manifest with this id to a process it creates.
    EXPECT_EQ(manifests.front()->id, 1 /* CREATEPROCESS_MANIFEST_RESOURCE_ID */);

    struct Case {
        const char* text;
        bool present;
    };
    const Case cases[] = {
        {"<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">", true},
        {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>", true},
        {"<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>", true},
        {"<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>", true},
        {"<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>", false},
        {"requireAdministrator", false},
        {"highestAvailable", false},
        {"uiAccess=\"true\"", false},
    };
    const std::string& manifest = manifests.front()->bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(manifest.find(c.text) != std::string::npos, c.present);
    }
}

// The supportedOS elements as the system's manifest parser reads them from the file.
struct CompatibilityElement {
    GUID id;
    ACTCTX_COMPATIBILITY_ELEMENT_TYPE type;
    ULONGLONG maxVersionTested;
};
struct CompatibilityInformation {
    DWORD elementCount;
    CompatibilityElement elements[8];
};

using ActivationContext = std::unique_ptr<void, decltype(&::ReleaseActCtx)>;

// The system's activation context of the manifest that applies to the executable's process;
// null when the system cannot make one (the reason in GetLastError).
ActivationContext openProcessManifest() {
    ACTCTXW request{};
    request.cbSize = sizeof(request);
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = kExeWide.c_str();
    request.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
    HANDLE context = ::CreateActCtxW(&request);
    return ActivationContext(context == INVALID_HANDLE_VALUE ? nullptr : context, &::ReleaseActCtx);
}

// The system's manifest parser reads the same run level and supported systems from the file.
TEST(PeConventions, SystemReadsRunLevelAndSupportedOsFromTheManifest) {
    const ActivationContext context = openProcessManifest();
    ASSERT_NE(context.get(), nullptr) << "error " << ::GetLastError();

    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION runLevel{};
    EXPECT_TRUE(::QueryActCtxW(0, context.get(), nullptr, RunlevelInformationInActivationContext,
                               &runLevel, sizeof(runLevel), nullptr))
        << "error " << ::GetLastError();
    EXPECT_EQ(runLevel.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
    EXPECT_EQ(runLevel.UiAccess, 0u);

    // The layout that current Windows and Wine write, newer than MinGW's header: each element
    // ends with the manifest's maxversiontested value.
    CompatibilityInformation compatibility{};
    EXPECT_TRUE(::QueryActCtxW(0, context.get(), nullptr,
                               CompatibilityInformationInActivationContext, &compatibility,
                               sizeof(compatibility), nullptr))
        << "error " << ::GetLastError();
    ASSERT_EQ(compatibility.elementCount, 2u);
    const char* const expected[] = {"Windows 8.1", "Windows 10 and 11"};
    for (DWORD i = 0; i < compatibility.elementCount; ++i) {
        SCOPED_TRACE(expected[i]);
        const CompatibilityElement& element = compatibility.elements[i];
        EXPECT_EQ(element.type, ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS);
        const auto known =
            std::find_if(std::begin(kWindowsVersions), std::end(kWindowsVersions),
                         [&](const WindowsVersion& v) { return ::IsEqualGUID(v.id, element.id); });
        ASSERT_NE(known, std::end(kWindowsVersions));
        EXPECT_STREQ(known->name, expected[i]);
    }
}

// An older system refuses to start a file whose header names a newer one, and the oldest
// supportedOS is the oldest system the manifest admits: both must name the same version.
TEST(PeConventions, HeaderAndManifestStartAtTheSameWindows) {
    const ActivationContext context = openProcessManifest();
    ASSERT_NE(context.get(), nullptr) << "error " << ::GetLastError();
    CompatibilityInformation compatibility{};
    ASSERT_TRUE(::QueryActCtxW(0, context.get(), nullptr,
                               CompatibilityInformationInActivationContext, &compatibility,
                               sizeof(compatibility), nullptr))
        << "error " << ::GetLastError();
    ASSERT_GT(compatibility.elementCount, 0u);

    const WindowsVersion* oldest = nullptr;
    for (DWORD i = 0; i < compatibility.elementCount; ++i) {
        const auto known = std::find_if(
            std::begin(kWindowsVersions), std::end(kWindowsVersions), [&](const WindowsVersion& v) {
                return ::IsEqualGUID(v.id, compatibility.elements[i].id);
            });
        ASSERT_NE(known, std::end(kWindowsVersions)) << "an undocumented supportedOS id";
        if (oldest == nullptr || known->major < oldest->major ||
            (known->major == oldest->major && known->minor < oldest->minor)) {
            oldest = &*known;
        }
    }
    SCOPED_TRACE(oldest->name);
    const PeImage& pe = image();
    EXPECT_EQ(pe.majorSubsystemVersion, oldest->major);
    EXPECT_EQ(pe.minorSubsystemVersion, oldest->minor);
    EXPECT_EQ(pe.majorOperatingSystemVersion, oldest->major);
    EXPECT_EQ(pe.minorOperatingSystemVersion, oldest->minor);
}

struct VersionString {
    const char* key;
    const char* expected;
};

const VersionString kVersionStrings[] = {
    {"FileVersion", "8.1.0"},
    {"ProductVersion", "8.1.0"},
    {"ProductName", "Quorvane"},
    {"OriginalFilename", "quorvane-fetch.exe"},
    {"InternalName", "quorvane-fetch"},
    {"FileDescription", "Quorvane installer payload download"},
    // The release it fetches, as RELEASE.txt of the package names it.
    {"Comments",
     "Fetches https://release.quorvane.test/releases/Quorvane/8.1.0/"
     "c427468bb884b7487824d365498d92e4cc8a69a534485d4f1b4a8e31b1e53394.7z (33554432 bytes)"},
};

TEST(PeConventions, VersionResourceCarriesTheReleaseVersionAndNames) {
    const quorvane::test::PeResource* resource = image().findResource(16 /* RT_VERSION */, 1);
    ASSERT_NE(resource, nullptr);
    const PeVersionInfo info = quorvane::test::parseVersionInfo(resource->bytes);

    struct Case {
        const char* field;
        unsigned actual;
        unsigned expected;
    };
    const Case cases[] = {
        {"file version 1", info.fileVersion[0], 8},
        {"file version 2", info.fileVersion[1], 1},
        {"file version 3", info.fileVersion[2], 0},
        {"file version 4", info.fileVersion[3], 0},
        {"product version 1", info.productVersion[0], 8},
        {"product version 2", info.productVersion[1], 1},
        {"product version 3", info.productVersion[2], 0},
        {"product version 4", info.productVersion[3], 0},
        {"file OS", info.fileOs, VOS_NT_WINDOWS32},
        {"file type", info.fileType, VFT_APP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(c.actual, c.expected);
    }
    EXPECT_EQ(info.stringTableKey, "040904B0");
    for (const VersionString& s : kVersionStrings) {
        SCOPED_TRACE(s.key);
        const auto found = info.strings.find(s.key);
        ASSERT_NE(found, info.strings.end());
        EXPECT_EQ(found->second, s.expected);
    }
}

// What Explorer's file properties and installers show comes through the system's version API.
TEST(PeConventions, SystemVersionApiReadsTheSameValues) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(kExeWide.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "error " << ::GetLastError();
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(kExeWide.c_str(), 0, size, block.data()));

    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &value, &length));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00080001u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00080001u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);

    for (const VersionString& s : kVersionStrings) {
        SCOPED_TRACE(s.key);
        const std::string keyText(s.key);
        const std::wstring query =
            L"\\StringFileInfo\\040904B0\\" + std::wstring(keyText.begin(), keyText.end());
        ASSERT_TRUE(::VerQueryValueW(block.data(), query.c_str(), &value, &length));
        const std::wstring text(static_cast<const wchar_t*>(value));
        const std::string expected(s.expected);
        EXPECT_EQ(text, std::wstring(expected.begin(), expected.end()));
    }
}

// The MSI custom action is loaded into msiexec on any machine the program runs on: statically
// linked like the program, for the same oldest Windows, and naming itself as a DLL.
TEST(PeConventions, CustomActionDllNeedsOnlySystemDllsAndNamesItself) {
    const PeImage dll = quorvane::test::readPeImage(QUORVANE_MSI_ACTION_DLL);
    const std::vector<std::string> allowed = {"advapi32.dll", "bcrypt.dll", "kernel32.dll",
                                              "msi.dll",      "msvcrt.dll", "ole32.dll",
                                              "shell32.dll"};
    for (const std::string& imported : dll.importedDlls) {
        SCOPED_TRACE(imported);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), lower(imported)), allowed.end())
            << "not a system DLL";
    }
    EXPECT_TRUE(std::any_of(dll.importedDlls.begin(), dll.importedDlls.end(),
                            [](const std::string& name) { return lower(name) == "msi.dll"; }));
    EXPECT_EQ(dll.machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(dll.majorOperatingSystemVersion, 6);
    EXPECT_EQ(dll.minorOperatingSystemVersion, 3);
    // A program's manifest says nothing for a DLL, whose activation context is msiexec's.
    EXPECT_EQ(dll.findResource(24 /* RT_MANIFEST */, 1), nullptr);

    const quorvane::test::PeResource* resource = dll.findResource(16 /* RT_VERSION */, 1);
    ASSERT_NE(resource, nullptr);
    const PeVersionInfo info = quorvane::test::parseVersionInfo(resource->bytes);
    EXPECT_EQ(info.fileType, static_cast<std::uint32_t>(VFT_DLL));
    EXPECT_EQ(info.strings.at("OriginalFilename"), "quorvane-msi-action.dll");
    EXPECT_EQ(info.strings.at("FileVersion"), "8.1.0");
}

}  // namespace
