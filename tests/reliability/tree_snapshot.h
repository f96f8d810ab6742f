#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvane::test {

// What a run must not change about an entry outside its cache directory.
struct EntryState {
    char type = '?';  // 'f' file, 'd' directory, 'l' symbolic link, 'o' other
    unsigned mode = 0;
    unsigned owner = 0;
    long long size = 0;
    long long mtimeNs = 0;  // files only: a directory's changes when entries come and go
    std::string content;    // a file's SHA-256, a link's target
    bool operator==(const EntryState&) const = default;
};

// The entries below `root` (without following links), skipping the subtree `skip`.
std::map<std::string, EntryState> snapshotTree(const std::string& root, const std::string& skip);

// The differences between two snapshots, one line each; directories named in `mayAppear` (the
// chain a first run creates) may be new.
std::vector<std::string> treeChanges(const std::map<std::string, EntryState>& before,
                                     const std::map<std::string, EntryState>& after,
                                     const std::vector<std::string>& mayAppear);

}  // namespace quorvane::test
