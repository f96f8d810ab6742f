/*
 * Records the state of the entries below a directory and compares two such records, so that a test
 * can tell what a run changed. snapshotTree() walks the tree, takes each entry's lstat data and
 * has stateOf() turn it into a comparable value; treeChanges() then sets a snapshot from before
 * the run against one from after it. The functions share no state.
 */
#include "reliability/tree_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>

#include "platform/posix/base/text.h"
#include "support/sha256.h"

namespace quorvane::test {

namespace fs = std::filesystem;

namespace {

std::string digestOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return layer::toUtf8(
        sha256Hex(std::as_bytes(std::span<const char>(bytes.data(), bytes.size()))));
}

EntryState stateOf(const std::string& path, const struct stat& info) {
    EntryState state;
    state.mode = info.st_mode & 07777;
    state.owner = info.st_uid;
    if (S_ISREG(info.st_mode)) {
        state.type = 'f';
        state.size = info.st_size;
        state.mtimeNs = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
        state.content = digestOf(path);
    } else if (S_ISDIR(info.st_mode)) {
        // Size and mtimeNs stay 0, since a directory's own size can change too when entries come
        // and go.
        state.type = 'd';
    } else if (S_ISLNK(info.st_mode)) {
        state.type = 'l';
        state.content = fs::read_symlink(path).string();
    } else {
        // A FIFO, socket or device is not opened, because reading a FIFO could block; its type,
        // mode and owner stand for it.
        state.type = 'o';
    }
    return state;
}

}  // namespace

std::map<std::string, EntryState> snapshotTree(const std::string& root, const std::string& skip) {
    std::map<std::string, EntryState> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        // This compares strings, so `skip` must be spelled as the walk from `root` spells it.
        // Without disable_recursion_pending() the entries below it would still be visited.
        if (path == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            entries[path] = stateOf(path, info);
        }
    }
    return entries;
}

std::vector<std::string> treeChanges(const std::map<std::string, EntryState>& before,
                                     const std::map<std::string, EntryState>& after,
                                     const std::vector<std::string>& mayAppear) {
    std::vector<std::string> changes;
    for (const auto& [path, state] : before) {
        const auto now = after.find(path);
        if (now == after.end()) {
            changes.push_back("removed: " + path);
        } else if (!(now->second == state)) {
            changes.push_back("changed: " + path);
        }
    }
    for (const auto& [path, state] : after) {
        // Only a directory is excused: a file or link at a path in `mayAppear` is still reported.
        const bool chain = state.type == 'd' &&
                           std::find(mayAppear.begin(), mayAppear.end(), path) != mayAppear.end();
        if (!before.contains(path) && !chain) {
            changes.push_back("appeared: " + path);
        }
    }
    return changes;
}

}  // namespace quorvane::test
