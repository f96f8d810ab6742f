/*
 * Reads a Windows executable from its raw bytes, without the system's loader, into header numbers,
 * imported DLL names and resource contents, and decodes a version resource separately. readPeImage
 * loads the whole file, checks the signatures and collects the section table before the imports
 * and resources, because those are located by virtual address and fileOffset needs the sections to
 * turn that into a file position. parseVersionInfo takes the bytes of one resource and walks its
 * nested nodes. Both read through a bounds-checked view, and malformed input ends in a
 * std::runtime_error that tells which part was being read.
 */
#include "pe/pe_image.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quorvane::test {

namespace {

// Little-endian fields of a byte string, each read checked against its end.
class Bytes {
  public:
    explicit Bytes(const std::string& data) : data_(data) {}

    std::size_t size() const { return data_.size(); }

    std::uint16_t u16(std::size_t offset, const char* what) const {
        require(offset, 2, what);
        return static_cast<std::uint16_t>(byte(offset) | byte(offset + 1) << 8);
    }

    std::uint32_t u32(std::size_t offset, const char* what) const {
        require(offset, 4, what);
        return static_cast<std::uint32_t>(byte(offset) | byte(offset + 1) << 8 |
                                          byte(offset + 2) << 16) |
               static_cast<std::uint32_t>(byte(offset + 3)) << 24;
    }

    std::string range(std::size_t offset, std::size_t length, const char* what) const {
        require(offset, length, what);
        return data_.substr(offset, length);
    }

    // A NUL-terminated narrow string starting at offset.
    std::string cString(std::size_t offset, const char* what) const {
        // Requiring one byte makes an offset at or past the end fail as out of range, before the
        // search for the NUL begins.
        require(offset, 1, what);
        const std::size_t end = data_.find('\0', offset);
        if (end == std::string::npos) {
            throw std::runtime_error(std::string(what) + ": no terminating NUL");
        }
        return data_.substr(offset, end - offset);
    }

    void require(std::size_t offset, std::size_t length, const char* what) const {
        // Subtracting after the first test avoids the overflow that offset + length could have.
        // With 10 bytes of data, offset 8 and length 3 fail because 3 > 2; length 0 at offset 10
        // passes.
        if (offset > data_.size() || length > data_.size() - offset) {
            throw std::runtime_error(std::string(what) + ": beyond the end of the data");
        }
    }

  private:
    // Does no check of its own, so callers call require first. The cast keeps 0xFF at 255 where
    // char is signed, which the shifts and ORs in u16 and u32 depend on.
    unsigned byte(std::size_t offset) const { return static_cast<unsigned char>(data_[offset]); }

    // A reference, not a copy: the string must outlive this object.
    const std::string& data_;
};

// readPeImage fills this by position, so the order of the fields must match the initializer there.
struct Section {
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
};

// File offset of a relative virtual address, through the section that holds it.
std::size_t fileOffset(const std::vector<Section>& sections, std::uint32_t rva, const char* what) {
    for (const Section& s : sections) {
        // Either size can be the larger one: raw data is padded to the file alignment, while
        // zero-filled data takes memory but no file space.
        const std::uint32_t extent = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
        if (rva >= s.virtualAddress && rva - s.virtualAddress < extent) {
            // With virtualAddress 0x1000, virtualSize 0x300 and rawSize 0x200, address 0x1250
            // belongs to the section but has no bytes in the file. Address 0x1010 with rawOffset
            // 0x400 gives file offset 0x410.
            if (rva - s.virtualAddress >= s.rawSize) {
                throw std::runtime_error(std::string(what) + ": in a section's uninitialised part");
            }
            return std::size_t{s.rawOffset} + (rva - s.virtualAddress);
        }
    }
    throw std::runtime_error(std::string(what) + ": address outside every section");
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16LE code units from offset up to a NUL or `end`, as UTF-8; `next` receives the offset
// after the NUL (or `end`).
std::string utf16Text(const Bytes& bytes, std::size_t offset, std::size_t end, std::size_t& next) {
    std::string out;
    // Needs a whole code unit, so an odd last byte before `end` is left unread.
    while (offset + 2 <= end) {
        char32_t unit = bytes.u16(offset, "UTF-16 text");
        offset += 2;
        if (unit == 0) {
            next = offset;
            return out;
        }
        if (unit >= 0xD800 && unit < 0xDC00 && offset + 2 <= end) {
            const char32_t low = bytes.u16(offset, "UTF-16 text");
            if (low >= 0xDC00 && low < 0xE000) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
                // without its partner is not combined and goes to appendUtf8 as it is.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                offset += 2;
            }
        }
        appendUtf8(out, unit);
    }
    next = end;
    return out;
}

// The two flags have the same value but sit in different fields of an entry: this one in the
// target offset, the next in the name or id.
constexpr std::uint32_t kResourceSubdirectory = 0x80000000;
constexpr std::uint32_t kResourceNamed = 0x80000000;

// The numbered entries of one resource directory: (id, offset of the entry's target within the
// resource section, whether that target is a subdirectory).
struct ResourceEntry {
    std::uint16_t id;
    std::uint32_t target;
    bool subdirectory;
};

std::vector<ResourceEntry> resourceEntries(const Bytes& bytes, std::size_t base,
                                           std::uint32_t directory) {
    const std::size_t at = base + directory;
    const std::uint16_t named = bytes.u16(at + 12, "resource directory");
    const std::uint16_t numbered = bytes.u16(at + 14, "resource directory");
    std::vector<ResourceEntry> entries;
    // Named entries share the array with the numbered ones, so the walk must cover both counts
    // even though the named ones are skipped. The header takes 16 bytes and each entry 8.
    for (std::size_t i = 0; i < std::size_t{named} + numbered; ++i) {
        const std::size_t entry = at + 16 + i * 8;
        const std::uint32_t name = bytes.u32(entry, "resource entry");
        const std::uint32_t target = bytes.u32(entry + 4, "resource entry");
        if ((name & kResourceNamed) != 0) {
            continue;
        }
        entries.push_back({static_cast<std::uint16_t>(name), target & ~kResourceSubdirectory,
                           (target & kResourceSubdirectory) != 0});
    }
    return entries;
}

std::vector<PeResource> readResources(const Bytes& bytes, const std::vector<Section>& sections,
                                      std::uint32_t rootRva) {
    // Directory and leaf offsets in the tree count from this base, whereas a leaf gives its data
    // as a virtual address, which is why fileOffset is needed again below.
    const std::size_t base = fileOffset(sections, rootRva, "resource directory");
    std::vector<PeResource> resources;
    for (const ResourceEntry& type : resourceEntries(bytes, base, 0)) {
        if (!type.subdirectory) {
            throw std::runtime_error("resource type entry without a subdirectory");
        }
        for (const ResourceEntry& id : resourceEntries(bytes, base, type.target)) {
            if (!id.subdirectory) {
                throw std::runtime_error("resource id entry without a language directory");
            }
            for (const ResourceEntry& language : resourceEntries(bytes, base, id.target)) {
                if (language.subdirectory) {
                    throw std::runtime_error("resource tree deeper than type, id, language");
                }
                const std::size_t leaf = base + language.target;
                const std::uint32_t dataRva = bytes.u32(leaf, "resource data entry");
                const std::uint32_t size = bytes.u32(leaf + 4, "resource data entry");
                const std::size_t data = fileOffset(sections, dataRva, "resource data");
                // range copies the bytes, so the result does not depend on the file data staying
                // in memory.
                resources.push_back(
                    {type.id, id.id, language.id, bytes.range(data, size, "resource data")});
            }
        }
    }
    return resources;
}

// DLL names of a descriptor table that ends with an all-zero entry: the import directory
// (20-byte entries, name at 12) or the delay-load directory (32-byte entries, name at 4).
void readDllNames(const Bytes& bytes, const std::vector<Section>& sections, std::uint32_t rva,
                  std::size_t entrySize, std::size_t nameField, std::vector<std::string>& out) {
    const std::size_t table = fileOffset(sections, rva, "import descriptors");
    // The table carries no count. The loop ends at the all-zero entry, or range throws when the
    // data runs out first.
    for (std::size_t entry = table;; entry += entrySize) {
        const std::string raw = bytes.range(entry, entrySize, "import descriptor");
        if (raw.find_first_not_of('\0') == std::string::npos) {
            return;
        }
        const std::uint32_t nameRva = bytes.u32(entry + nameField, "import descriptor");
        out.push_back(bytes.cString(fileOffset(sections, nameRva, "DLL name"), "DLL name"));
    }
}

// One node of a version resource: a key, a value and child nodes, each aligned to 4 bytes.
struct VersionNode {
    std::string key;
    std::uint16_t type = 0;  // 1: the value is text
    // Counted from the start of the whole resource, not from this node, so parseVersionInfo can
    // read at it directly.
    std::size_t valueOffset = 0;
    std::size_t valueBytes = 0;
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of 4: 5 becomes 8 and 8 stays 8. Offsets count from the start of the
// resource, so the alignment does too.
std::size_t align4(std::size_t offset) {
    return (offset + 3) & ~std::size_t{3};
}

// Parses the node at offset and, by recursion, its children; limit is the end of the parent.
VersionNode parseVersionNode(const Bytes& bytes, std::size_t offset, std::size_t limit) {
    const std::size_t length = bytes.u16(offset, "version node");
    const std::size_t valueLength = bytes.u16(offset + 2, "version node");
    VersionNode node;
    node.type = bytes.u16(offset + 4, "version node");
    const std::size_t end = offset + length;
    // The node's length covers its header, key, value and children. The minimum of 6, the size of
    // the three header fields, also guarantees that the loop over the children moves forward.
    if (length < 6 || end > limit) {
        throw std::runtime_error("version node length outside its parent");
    }
    std::size_t next = 0;
    node.key = utf16Text(bytes, offset + 6, end, next);
    node.valueOffset = align4(next);
    // A text value's length counts UTF-16 code units; a binary value's counts bytes.
    node.valueBytes = node.type == 1 ? valueLength * 2 : valueLength;
    // A value that claims too much is cut at the node's end instead of being refused: with end 40,
    // offset 24 and 32 bytes claimed, 16 remain. A node that ends before its aligned value
    // position gets an empty value.
    if (node.valueOffset > end || node.valueBytes > end - node.valueOffset) {
        node.valueBytes = node.valueOffset > end ? 0 : end - node.valueOffset;
    }
    for (std::size_t child = align4(node.valueOffset + node.valueBytes); child + 6 <= end;) {
        node.children.push_back(parseVersionNode(bytes, child, end));
        // Siblings are found through the child's own length, rounded up because the padding
        // between them is not part of it. The result may pass end, which stops the loop.
        child = align4(child + bytes.u16(child, "version node"));
    }
    return node;
}

}  // namespace

// Returns the first match in whatever language, or null. The pointer refers into resources, so it
// lasts only as long as the image and that vector stay unchanged.
const PeResource* PeImage::findResource(std::uint16_t type, std::uint16_t id) const {
    for (const PeResource& r : resources) {
        if (r.type == type && r.id == id) {
            return &r;
        }
    }
    return nullptr;
}

PeImage readPeImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Bytes bytes(data);

    if (bytes.range(0, 2, "DOS header") != "MZ") {
        throw std::runtime_error("no MZ signature");
    }
    const std::size_t pe = bytes.u32(0x3C, "DOS header");
    // The explicit length keeps both NUL bytes; a plain literal would compare as just "PE".
    if (bytes.range(pe, 4, "PE signature") != std::string("PE\0\0", 4)) {
        throw std::runtime_error("no PE signature");
    }
    const std::size_t coff = pe + 4;
    PeImage image;
    image.machine = bytes.u16(coff, "file header");
    const std::uint16_t sectionCount = bytes.u16(coff + 2, "file header");
    const std::uint16_t optionalSize = bytes.u16(coff + 16, "file header");

    const std::size_t optional = coff + 20;
    const std::uint16_t magic = bytes.u16(optional, "optional header");
    if (magic != 0x10B && magic != 0x20B) {
        throw std::runtime_error("optional header is neither PE32 nor PE32+");
    }
    // The fields read up to offset 68 have the same place in both formats. The directory count
    // lies 16 bytes later in PE32+, where four stack and heap sizes take 8 bytes each instead of
    // 4.
    const bool pe32Plus = magic == 0x20B;
    image.majorOperatingSystemVersion = bytes.u16(optional + 40, "optional header");
    image.minorOperatingSystemVersion = bytes.u16(optional + 42, "optional header");
    image.majorSubsystemVersion = bytes.u16(optional + 48, "optional header");
    image.minorSubsystemVersion = bytes.u16(optional + 50, "optional header");
    image.subsystem = bytes.u16(optional + 68, "optional header");
    const std::size_t directoryCountAt = optional + (pe32Plus ? 108 : 92);
    const std::uint32_t directoryCount = bytes.u32(directoryCountAt, "optional header");
    const std::size_t directories = directoryCountAt + 4;
    // Sixteen directories in PE32+ end at 112 + 16 * 8 = 240, so the declared header size must be
    // at least that.
    if (directories + std::size_t{directoryCount} * 8 > optional + optionalSize) {
        throw std::runtime_error("data directories beyond the optional header");
    }

    std::vector<Section> sections;
    for (std::size_t i = 0; i < sectionCount; ++i) {
        // The section table starts after the declared size of the optional header, wherever the
        // directories end; each header is 40 bytes.
        const std::size_t at = optional + optionalSize + i * 40;
        sections.push_back(
            {bytes.u32(at + 12, "section header"), bytes.u32(at + 8, "section header"),
             bytes.u32(at + 16, "section header"), bytes.u32(at + 20, "section header")});
    }

    // Data directory indexes: 1 imports, 2 resources, 13 delay-load imports.
    const auto directoryRva = [&](std::uint32_t index) -> std::uint32_t {
        // An absent directory and one with address 0 look the same to the callers below, which
        // skip both.
        return index < directoryCount ? bytes.u32(directories + index * 8, "data directory") : 0;
    };
    if (const std::uint32_t imports = directoryRva(1); imports != 0) {
        readDllNames(bytes, sections, imports, 20, 12, image.importedDlls);
    }
    if (const std::uint32_t delayed = directoryRva(13); delayed != 0) {
        // Delay-loaded names join the same list as the ordinary imports, so a check of
        // importedDlls covers both.
        readDllNames(bytes, sections, delayed, 32, 4, image.importedDlls);
    }
    if (const std::uint32_t resources = directoryRva(2); resources != 0) {
        image.resources = readResources(bytes, sections, resources);
    }
    return image;
}

PeVersionInfo parseVersionInfo(const std::string& data) {
    const Bytes bytes(data);
    const VersionNode root = parseVersionNode(bytes, 0, data.size());
    // The fixed part is 52 bytes long. valueBytes has already been cut to what the node holds, so
    // this also refuses a truncated one.
    if (root.key != "VS_VERSION_INFO" || root.valueBytes < 52) {
        throw std::runtime_error("version resource without VS_VERSION_INFO and its fixed part");
    }
    const std::size_t fixed = root.valueOffset;
    if (bytes.u32(fixed, "fixed file info") != 0xFEEF04BD) {
        throw std::runtime_error("fixed file info without its signature");
    }
    // Splits two 32-bit words into four numbers, high half first: 0x00080001 and 0x00000000 give
    // 8, 1, 0, 0.
    const auto parts = [&](std::size_t at) {
        const std::uint32_t high = bytes.u32(at, "fixed file info");
        const std::uint32_t low = bytes.u32(at + 4, "fixed file info");
        return std::array<std::uint16_t, 4>{
            static_cast<std::uint16_t>(high >> 16), static_cast<std::uint16_t>(high),
            static_cast<std::uint16_t>(low >> 16), static_cast<std::uint16_t>(low)};
    };
    PeVersionInfo info;
    info.fileVersion = parts(fixed + 8);
    info.productVersion = parts(fixed + 16);
    info.fileOs = bytes.u32(fixed + 32, "fixed file info");
    info.fileType = bytes.u32(fixed + 36, "fixed file info");
    for (const VersionNode& block : root.children) {
        if (block.key != "StringFileInfo" || block.children.empty()) {
            continue;
        }
        // Only the first string table of a block is read; tables for further languages are
        // ignored.
        const VersionNode& table = block.children.front();
        info.stringTableKey = table.key;
        for (const VersionNode& entry : table.children) {
            std::size_t next = 0;
            // Nodes keep positions rather than text, so the value is decoded here, up to its NUL
            // or its end. An empty value gives an empty string, and a repeated key keeps the last
            // value.
            info.strings[entry.key] =
                utf16Text(bytes, entry.valueOffset, entry.valueOffset + entry.valueBytes, next);
        }
    }
    return info;
}

}  // namespace quorvane::test
