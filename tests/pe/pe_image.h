#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::test {

// One leaf of the resource tree, addressed by numeric type and id (named entries are skipped:
// the program's resources are all numbered).
struct PeResource {
    std::uint16_t type = 0;
    std::uint16_t id = 0;
    std::uint16_t language = 0;
    std::string bytes;
};

// The fixed part and the first string table of a version resource.
struct PeVersionInfo {
    std::array<std::uint16_t, 4> fileVersion{};  // most significant part first
    std::array<std::uint16_t, 4> productVersion{};
    std::uint32_t fileOs = 0;
    std::uint32_t fileType = 0;
    std::string stringTableKey;                  // language and code page, e.g. "040904B0"
    std::map<std::string, std::string> strings;  // UTF-8
};

// What the tests check of an executable: header fields, the DLLs it loads at start or on first
// call, and its resources.
struct PeImage {
    std::uint16_t machine = 0;
    std::uint16_t subsystem = 0;
    std::uint16_t majorSubsystemVersion = 0;
    std::uint16_t minorSubsystemVersion = 0;
    std::uint16_t majorOperatingSystemVersion = 0;
    std::uint16_t minorOperatingSystemVersion = 0;
    std::vector<std::string> importedDlls;  // import directory, then delay-load directory
    std::vector<PeResource> resources;

    // The resource of this type and id, or null.
    const PeResource* findResource(std::uint16_t type, std::uint16_t id) const;
};

// Reads a PE32 or PE32+ file; throws std::runtime_error naming the structure that does not fit.
PeImage readPeImage(const std::string& path);

// Parses a version resource (VS_VERSIONINFO); throws std::runtime_error when it is malformed.
PeVersionInfo parseVersionInfo(const std::string& bytes);

}  // namespace quorvane::test
