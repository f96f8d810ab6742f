// An in-memory volume mounted through FUSE that loses its power at a chosen operation. Each object
// has a live side, which requests read and change, and a durable side, which fsync and fsyncdir
// copy from the live one. Requests that change something, syncs included, first pass
// State::change, which counts them and makes them fail from the cut on; reads go on working. A
// test sets the cut with cutBefore, lets a program run into it, then calls powerOn to put the
// durable side back. One thread serves the requests; a mutex guards the state it shares with the
// test's calls.
#define FUSE_USE_VERSION 31
#include "reliability/power_cut_fs.h"

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace quorvane::test {

// One object of the volume. Its durable side is what a power cut leaves of it.
struct PowerCutFs::Node {
    std::uint64_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec mtime{};
    timespec ctime{};
    std::string data;
    // What the last fsync saw. Empty until the first one, so a file that was never synced has none
    // of its bytes after a cut.
    std::string durableData;
    std::map<std::string, std::shared_ptr<Node>> entries;
    // The names as of the last fsyncdir. They point to the same objects as `entries`, so a name
    // can be durable while the bytes of its file are not.
    std::map<std::string, std::shared_ptr<Node>> durableEntries;
    // Like mode, owner and times, these have no durable side: powerOn leaves them as they last
    // were.
    std::map<std::string, std::string> xattrs;

    bool isDirectory() const { return S_ISDIR(mode); }
};

struct PowerCutFs::State {
    mutable std::mutex mutex;
    std::shared_ptr<Node> root;
    std::uint64_t nextIno = 1;
    // Goes on counting after a cut and is not reset by powerOn, so operation numbers run from the
    // mount.
    std::uint64_t changes = 0;  // changing operations attempted
    std::uint64_t cutAt = 0;    // the first one that fails; 0: none
    bool cut = false;
    // Until the first failure, entry i is operation i + 1, so the log of a run without a cut shows
    // which number to give cutBefore for a certain step.
    std::vector<std::string> log;  // the changing operations that succeeded
    std::string mountPoint;
    // Files of at most a page that a directory sync promised, by host path.
    std::map<std::string, std::string> told;

    std::shared_ptr<Node> make(mode_t mode, uid_t uid, gid_t gid) {
        auto node = std::make_shared<Node>();
        node->ino = nextIno++;
        node->mode = mode;
        node->uid = uid;
        node->gid = gid;
        ::clock_gettime(CLOCK_REALTIME, &node->mtime);
        node->ctime = node->mtime;
        return node;
    }

    // Counts one changing operation; false once the power has failed, the operation then
    // failing with EIO.
    bool change(const std::string& what) {
        ++changes;
        // With cutAt 5, four operations pass and the fifth fails. The flag then stays set, so the
        // later ones fail too until powerOn.
        if (cutAt != 0 && changes >= cutAt) {
            cut = true;
        }
        if (cut) {
            return false;
        }
        // Callers make their own checks (missing name, name taken, wrong kind) before they call
        // this, so a request refused for such a reason is neither counted nor logged.
        log.push_back(what);
        return true;
    }

    std::shared_ptr<Node> find(const char* path) const {
        std::shared_ptr<Node> node = root;
        std::string rest = path != nullptr ? path : "";
        std::size_t start = 0;
        while (node != nullptr && start < rest.size()) {
            std::size_t end = rest.find('/', start);
            end = end == std::string::npos ? rest.size() : end;
            // Empty parts are skipped, so "" and "/" both name the root. A file has no entries, so
            // a path that leads through one ends in null.
            if (end > start) {
                const auto entry = node->entries.find(rest.substr(start, end - start));
                node = entry != node->entries.end() ? entry->second : nullptr;
            }
            start = end + 1;
        }
        return node;
    }
};

namespace {

using Node = PowerCutFs::Node;
using State = PowerCutFs::State;

// Works only while a request is served: the context belongs to the current FUSE call. Calls from
// the test's side use state_ instead.
State& state() {
    return *static_cast<State*>(fuse_get_context()->private_data);
}

// The parent directory and the last name of `path`.
std::pair<std::shared_ptr<Node>, std::string> parentOf(State& s, const char* path) {
    // "/a/b" splits into the directory found for "/a" and the name "b"; for "/a" the parent path
    // is empty, which find takes as the root.
    const std::string text(path);
    const std::size_t slash = text.find_last_of('/');
    std::shared_ptr<Node> parent = s.find(text.substr(0, slash).c_str());
    if (parent == nullptr || !parent->isDirectory()) {
        return {nullptr, {}};
    }
    return {parent, text.substr(slash + 1)};
}

// An open file or directory keeps its object, also once its name is gone.
std::shared_ptr<Node> opened(State& s, const char* path, const fuse_file_info* info) {
    // 0 marks a request without a handle, as keepOpen stores the address of a heap object there,
    // which is not 0.
    if (info != nullptr && info->fh != 0) {
        return *reinterpret_cast<std::shared_ptr<Node>*>(info->fh);
    }
    return s.find(path);
}

void keepOpen(fuse_file_info* info, const std::shared_ptr<Node>& node) {
    // The handle owns a shared_ptr of its own, which keeps the object alive after an unlink. Each
    // keepOpen needs one dropOpen, or the object is never freed.
    info->fh = reinterpret_cast<std::uint64_t>(new std::shared_ptr<Node>(node));
    info->direct_io = 1;  // no page cache that could outlive a cut
}

void dropOpen(fuse_file_info* info) {
    delete reinterpret_cast<std::shared_ptr<Node>*>(info->fh);
    info->fh = 0;
}

// The path of `target` below `directory`, which is at `path`; empty when it is not there.
std::string pathOf(const Node& directory, const Node& target, const std::string& path) {
    // Objects do not know their parents, so the live tree is searched depth first. The root is not
    // found this way; callers test for it themselves.
    for (const auto& [name, child] : directory.entries) {
        if (child.get() == &target) {
            return path + "/" + name;
        }
        if (child->isDirectory()) {
            std::string found = pathOf(*child, target, path + "/" + name);
            if (!found.empty()) {
                return found;
            }
        }
    }
    return {};
}

// The name an operation is logged under: its path, or for an open object the path it has now.
std::string nameOf(const State& s, const char* path, const Node& node) {
    // A file written through a handle after its rename is thus logged under the new name, and one
    // already unlinked as "(no name)".
    if (path != nullptr || &node == s.root.get()) {
        return path != nullptr ? path : "/";
    }
    const std::string found = pathOf(*s.root, node, "");
    return found.empty() ? "(no name)" : found;
}

void touch(Node& node) {
    ::clock_gettime(CLOCK_REALTIME, &node.mtime);
    node.ctime = node.mtime;
}

void* init(fuse_conn_info*, fuse_config* config) {
    // Shows the program the inode numbers of getattr, which stay with an object across renames,
    // instead of numbers made up by the library.
    config->use_ino = 1;
    // Without this the library renames an open file to a hidden name when it is unlinked, which
    // would add operations the program never asked for.
    config->hard_remove = 1;
    // Requests on open objects may then come with a null path, which is why the handlers go
    // through opened and nameOf.
    config->nullpath_ok = 1;
    // With no caching of names and attributes the kernel asks again each time, so it sees the
    // reverted tree right after powerOn.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    // The library takes this result as the private data of later requests; state() depends on
    // getting the same pointer back.
    return fuse_get_context()->private_data;
}

int getattr(const char* path, struct stat* out, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = opened(s, path, info);
    if (node == nullptr) {
        return -ENOENT;
    }
    std::memset(out, 0, sizeof(*out));
    out->st_ino = node->ino;
    out->st_mode = node->mode;
    out->st_nlink = node->isDirectory() ? 2 : 1;
    out->st_uid = node->uid;
    out->st_gid = node->gid;
    out->st_size = static_cast<off_t>(node->data.size());
    out->st_blksize = 4096;
    out->st_blocks = static_cast<blkcnt_t>((node->data.size() + 511) / 512);
    out->st_mtim = node->mtime;
    // No access time is kept; the modification time stands in for it.
    out->st_atim = node->mtime;
    out->st_ctim = node->ctime;
    return 0;
}

int addEntry(const char* path, mode_t mode, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    auto [parent, name] = parentOf(s, path);
    if (parent == nullptr) {
        return -ENOENT;
    }
    if (parent->entries.contains(name)) {
        return -EEXIST;
    }
    if (!s.change((S_ISDIR(mode) ? "mkdir " : "create ") + std::string(path))) {
        return -EIO;
    }
    const fuse_context* caller = fuse_get_context();
    // The new object is live only. A file survives a cut with its content when both the file and
    // its parent directory have been synced.
    const std::shared_ptr<Node> node = s.make(mode, caller->uid, caller->gid);
    parent->entries[name] = node;
    touch(*parent);
    // create also opens the file, so it must leave a handle; mkdir passes null.
    if (info != nullptr) {
        keepOpen(info, node);
    }
    return 0;
}

int mkdir(const char* path, mode_t mode) {
    return addEntry(path, S_IFDIR | (mode & 07777), nullptr);
}

int create(const char* path, mode_t mode, fuse_file_info* info) {
    return addEntry(path, S_IFREG | (mode & 07777), info);
}

int removeEntry(const char* path, bool directory) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    auto [parent, name] = parentOf(s, path);
    if (parent == nullptr || !parent->entries.contains(name)) {
        return -ENOENT;
    }
    const auto entry = parent->entries.find(name);
    if (entry->second->isDirectory() != directory) {
        return directory ? -ENOTDIR : -EISDIR;
    }
    if (directory && !entry->second->entries.empty()) {
        return -ENOTEMPTY;
    }
    if (!s.change((directory ? "rmdir " : "unlink ") + std::string(path))) {
        return -EIO;
    }
    // Only the live name goes. Until the parent is synced its durableEntries still hold the
    // object, and a cut brings it back.
    parent->entries.erase(entry);
    touch(*parent);
    return 0;
}

int unlink(const char* path) {
    return removeEntry(path, false);
}
int rmdir(const char* path) {
    return removeEntry(path, true);
}

int rename(const char* from, const char* to, unsigned int flags) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    auto [fromParent, fromName] = parentOf(s, from);
    auto [toParent, toName] = parentOf(s, to);
    if (fromParent == nullptr || toParent == nullptr || !fromParent->entries.contains(fromName)) {
        return -ENOENT;
    }
    const std::shared_ptr<Node> moved = fromParent->entries[fromName];
    const auto target = toParent->entries.find(toName);
    const bool exists = target != toParent->entries.end();
    if ((flags & RENAME_NOREPLACE) != 0 && exists) {
        return -EEXIST;
    }
    if ((flags & RENAME_EXCHANGE) != 0 && !exists) {
        return -ENOENT;
    }
    // An exchange may pair a file with a directory, and an object may be renamed onto itself, so
    // neither is held to the rules for replacing a target.
    if (exists && (flags & RENAME_EXCHANGE) == 0 && target->second != moved) {
        if (target->second->isDirectory() != moved->isDirectory()) {
            return moved->isDirectory() ? -ENOTDIR : -EISDIR;
        }
        if (target->second->isDirectory() && !target->second->entries.empty()) {
            return -ENOTEMPTY;
        }
    }
    // One operation, so a cut leaves the live tree with either the old name or the new one. The
    // durable side changes per directory: after a move between two, syncing only the target leaves
    // both names after a cut, syncing only the source leaves none.
    if (!s.change("rename " + std::string(from) + " -> " + to)) {
        return -EIO;
    }
    if ((flags & RENAME_EXCHANGE) != 0) {
        std::swap(fromParent->entries[fromName], toParent->entries[toName]);
    } else if (moved != (exists ? target->second : nullptr)) {
        // Not reached when both names are the same entry: the erase would then remove the object
        // that was just put there.
        toParent->entries[toName] = moved;
        fromParent->entries.erase(fromName);
    }
    touch(*fromParent);
    touch(*toParent);
    return 0;
}

int chmod(const char* path, mode_t mode, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = opened(s, path, info);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (!s.change("chmod " + nameOf(s, path, *node))) {
        return -EIO;
    }
    // The file type bits must stay, since isDirectory reads them.
    node->mode = (node->mode & S_IFMT) | (mode & 07777);
    ::clock_gettime(CLOCK_REALTIME, &node->ctime);
    return 0;
}

int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = opened(s, path, info);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (!s.change("chown " + nameOf(s, path, *node))) {
        return -EIO;
    }
    // An id of -1 means "leave unchanged", as in chown(2).
    node->uid = uid != static_cast<uid_t>(-1) ? uid : node->uid;
    node->gid = gid != static_cast<gid_t>(-1) ? gid : node->gid;
    ::clock_gettime(CLOCK_REALTIME, &node->ctime);
    return 0;
}

int truncate(const char* path, off_t size, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = opened(s, path, info);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (node->isDirectory()) {
        return -EISDIR;
    }
    if (!s.change("truncate " + nameOf(s, path, *node))) {
        return -EIO;
    }
    // Growing fills with zero bytes. durableData keeps the old content until the next fsync.
    node->data.resize(static_cast<std::size_t>(size));
    touch(*node);
    return 0;
}

int utimens(const char* path, const timespec times[2], fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = opened(s, path, info);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (!s.change("utimens " + nameOf(s, path, *node))) {
        return -EIO;
    }
    if (times[1].tv_nsec != UTIME_OMIT) {
        node->mtime = times[1];
    }
    return 0;
}

int open(const char* path, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = s.find(path);
    if (node == nullptr) {
        return -ENOENT;
    }
    // Truncating an empty file changes nothing and so uses up no operation number.
    if ((info->flags & O_TRUNC) != 0 && !node->data.empty()) {
        if (!s.change("truncate " + std::string(path))) {
            return -EIO;
        }
        node->data.clear();
        touch(*node);
    }
    // Comes after the last possible failure: a failed open gets no release, so a handle made
    // earlier would leak.
    keepOpen(info, node);
    return 0;
}

int opendir(const char* path, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = s.find(path);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (!node->isDirectory()) {
        return -ENOTDIR;
    }
    keepOpen(info, node);
    return 0;
}

int release(const char*, fuse_file_info* info) {
    const std::lock_guard lock(state().mutex);
    dropOpen(info);
    return 0;
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = opened(s, path, info);
    if (node == nullptr) {
        return -ENOENT;
    }
    const auto at = static_cast<std::size_t>(offset);
    // Reading at or past the end is end of file, not an error; the check also keeps the
    // subtraction below from wrapping around.
    if (at >= node->data.size()) {
        return 0;
    }
    const std::size_t count = std::min(size, node->data.size() - at);
    std::memcpy(buffer, node->data.data() + at, count);
    return static_cast<int>(count);
}

int write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = opened(s, path, info);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (!s.change("write " + nameOf(s, path, *node))) {
        return -EIO;
    }
    const auto at = static_cast<std::size_t>(offset);
    // Writing 3 bytes at offset 10 of a 4-byte file makes it 13 bytes long, with zeros in bytes 4
    // to 9.
    if (node->data.size() < at + size) {
        node->data.resize(at + size);
    }
    std::memcpy(node->data.data() + at, buffer, size);
    touch(*node);
    return static_cast<int>(size);
}

int fsync(const char* path, int, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = opened(s, path, info);
    if (node == nullptr) {
        return -ENOENT;
    }
    // A sync is itself an operation that can be cut: it then reports EIO and the durable side
    // stays as it was.
    if (!s.change("fsync " + nameOf(s, path, *node))) {
        return -EIO;
    }
    // Makes the bytes durable but not the file's name, which needs fsyncdir on its directory.
    node->durableData = node->data;
    return 0;
}

int fsyncdir(const char* path, int, fuse_file_info* info) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = opened(s, path, info);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (!s.change("fsyncdir " + nameOf(s, path, *node))) {
        return -EIO;
    }
    // Copies names, not contents: a file listed here without an fsync of its own comes back
    // without its new bytes.
    node->durableEntries = node->entries;
    // The directory's name now; an open directory comes without one.
    const std::string where = pathOf(*s.root, *node, "");
    // An empty path means either the root or a directory that is no longer in the tree; only the
    // latter promises nothing.
    if (!where.empty() || node == s.root) {
        const std::string prefix = s.mountPoint + where + "/";
        // Earlier promises for direct children are dropped first, so that names removed or renamed
        // since do not linger. With prefix "/m/a/", "/m/a/f" goes and "/m/a/b/f" stays.
        std::erase_if(s.told, [&](const auto& told) {
            return told.first.starts_with(prefix) &&
                   told.first.find('/', prefix.size()) == std::string::npos;
        });
        for (const auto& [name, child] : node->entries) {
            // A file with unsynced changes is left out, as its live content would not survive a
            // cut.
            if (!child->isDirectory() && child->data == child->durableData &&
                child->data.size() <= 4096) {
                s.told[prefix + name] = child->data;
            }
        }
    }
    return 0;
}

int readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* info,
            fuse_readdir_flags) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    // Listing works from the handle alone, so the path is not needed.
    const std::shared_ptr<Node> node = opened(s, nullptr, info);
    if (node == nullptr) {
        return -ENOENT;
    }
    // Offset 0 in each call tells the library to take the whole listing at once and do the paging
    // itself.
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& [name, child] : node->entries) {
        fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int statfs(const char*, struct statvfs* out) {
    std::memset(out, 0, sizeof(*out));
    out->f_bsize = 4096;
    out->f_frsize = 4096;
    // Fixed figures, not tied to what is stored: 2^20 blocks of 4096 bytes are 4 GiB, half of them
    // free.
    out->f_blocks = 1 << 20;
    out->f_bfree = 1 << 19;
    out->f_bavail = 1 << 19;
    out->f_files = 1 << 16;
    out->f_ffree = 1 << 15;
    out->f_namemax = 255;
    return 0;
}

int getxattr(const char* path, const char* name, char* value, size_t size) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = s.find(path);
    if (node == nullptr) {
        return -ENOENT;
    }
    const auto found = node->xattrs.find(name);
    if (found == node->xattrs.end()) {
        return -ENODATA;
    }
    // Size 0 asks only for the length, so that the caller can provide a large enough buffer.
    if (size == 0) {
        return static_cast<int>(found->second.size());
    }
    if (size < found->second.size()) {
        return -ERANGE;
    }
    std::memcpy(value, found->second.data(), found->second.size());
    return static_cast<int>(found->second.size());
}

int setxattr(const char* path, const char* name, const char* value, size_t size, int) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = s.find(path);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (!s.change("setxattr " + std::string(path))) {
        return -EIO;
    }
    // Built from pointer and size because a value is plain bytes, with no terminator to rely on.
    node->xattrs[name] = std::string(value, size);
    return 0;
}

int removexattr(const char* path, const char* name) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const std::shared_ptr<Node> node = s.find(path);
    if (node == nullptr) {
        return -ENOENT;
    }
    if (!node->xattrs.contains(name)) {
        return -ENODATA;
    }
    if (!s.change("removexattr " + std::string(path))) {
        return -EIO;
    }
    node->xattrs.erase(name);
    return 0;
}

// Hard and symbolic links are not offered, so requests themselves cannot give an object a second
// name.
fuse_operations fileSystemOperations() {
    fuse_operations ops{};
    ops.init = init;
    ops.getattr = getattr;
    ops.mkdir = mkdir;
    ops.create = create;
    ops.unlink = unlink;
    ops.rmdir = rmdir;
    ops.rename = rename;
    ops.chmod = chmod;
    ops.chown = chown;
    ops.truncate = truncate;
    ops.utimens = utimens;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.release = release;
    ops.fsync = fsync;
    ops.opendir = opendir;
    ops.readdir = readdir;
    // The same function as for files, since opendir and open both store their handle through
    // keepOpen.
    ops.releasedir = release;
    ops.fsyncdir = fsyncdir;
    ops.statfs = statfs;
    ops.getxattr = getxattr;
    ops.setxattr = setxattr;
    ops.removexattr = removexattr;
    return ops;
}

}  // namespace

PowerCutFs::PowerCutFs(std::string mountPoint, FileLoss loss)
    : mountPoint_(std::move(mountPoint)), loss_(loss), state_(std::make_unique<State>()) {
    // The state must be complete before the mount, as requests can arrive from then on.
    state_->mountPoint = mountPoint_;
    state_->root = state_->make(S_IFDIR | 0755, 0, 0);
    const fuse_operations ops = fileSystemOperations();
    // Only the mounting user (root) reaches the volume; the kernel checks the modes.
    const char* arguments[] = {"power-cut-fs", "-o", "default_permissions,fsname=power-cut"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    // The library copies the operation table, so a local one will do. The state is passed as a
    // bare pointer and must outlive the loop.
    fuse_ = fuse_new(&args, &ops, sizeof(ops), state_.get());
    // The destructor does not run when the constructor throws, so a handle that could not be
    // mounted is freed here.
    if (fuse_ == nullptr || fuse_mount(fuse_, mountPoint_.c_str()) != 0) {
        if (fuse_ != nullptr) {
            fuse_destroy(fuse_);
        }
        throw std::runtime_error("cannot mount the power-cut volume over " + mountPoint_);
    }
    // fuse_loop handles one request at a time; the lock is there for calls such as cutBefore from
    // other threads.
    loop_ = std::thread([this] { fuse_loop(fuse_); });
}

PowerCutFs::~PowerCutFs() {
    // The order matters: ask the loop to stop, wake it by unmounting, wait for its thread, and
    // only then free the handle it was using.
    fuse_exit(fuse_);
    fuse_unmount(fuse_);  // ends the loop's read of the device
    loop_.join();
    fuse_destroy(fuse_);
}

void PowerCutFs::cutBefore(std::uint64_t operation) {
    const std::lock_guard lock(state_->mutex);
    state_->cutAt = operation;
    // 0 cuts at once. After 4 operations, 7 still lets the fifth and sixth pass, while 5 cuts now,
    // since the next one is to fail; isCut is then true before that operation comes.
    state_->cut = operation == 0 || state_->changes + 1 >= operation;
}

bool PowerCutFs::isCut() const {
    const std::lock_guard lock(state_->mutex);
    return state_->cut;
}

void PowerCutFs::powerOn() {
    const std::lock_guard lock(state_->mutex);
    std::set<Node*> reverted;
    const std::function<void(Node&)> revert = [&](Node& node) {
        // An object can be reached twice when a move between directories was only half synced, and
        // directories moved into each other could even form a loop; each is reverted once.
        if (!reverted.insert(&node).second) {
            return;
        }
        if (!node.isDirectory()) {
            const std::size_t size =
                loss_ == FileLoss::BytesOnly ? node.data.size() : node.durableData.size();
            // A file synced at 4 bytes and then grown to 10 comes back with its 4 bytes, or under
            // BytesOnly with 10, the last 6 of them zero.
            node.data = node.durableData;
            node.data.resize(size, '\0');
            // What came back is now the content on disk, so a second cut without a new sync loses
            // nothing more.
            node.durableData = node.data;
            return;
        }
        // Only objects reachable through durable names are reverted; those whose names were never
        // synced drop out of the tree.
        node.entries = node.durableEntries;
        for (const auto& [name, child] : node.entries) {
            revert(*child);
        }
    };
    revert(*state_->root);
    // Promises belong to the time before the cut, so a test must read them with toldDurable before
    // it calls this.
    state_->told.clear();
    state_->cut = false;
    state_->cutAt = 0;
}

std::vector<std::string> PowerCutFs::operations() const {
    const std::lock_guard lock(state_->mutex);
    return state_->log;
}

std::string PowerCutFs::toldDurable(const std::string& path) const {
    const std::lock_guard lock(state_->mutex);
    const auto found = state_->told.find(path);
    // Takes the full host path, mount point included. A path without a promise and a file promised
    // empty both give an empty string.
    return found != state_->told.end() ? found->second : std::string();
}

}  // namespace quorvane::test
