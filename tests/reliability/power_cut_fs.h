#pragma once

// A volume in memory, mounted through FUSE over a directory of this process's mount namespace,
// that keeps across a simulated power cut only what was synced: a file's bytes and size as of its
// last fsync, a directory's entries as of its last fsync. That is the least a POSIX file system
// promises; a journal that commits more, or commits it in order, would hide a missing sync.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse;

namespace quorvane::test {

// What a file keeps across a cut; a directory keeps its entries as of its last fsync either way.
enum class FileLoss {
    BytesAndSize,  // its bytes and size as of its last fsync
    // Its size as of the cut, with what was written since its last fsync read back as zeros: a
    // journal that commits a file's size ahead of its data.
    BytesOnly,
};

class PowerCutFs {
  public:
    // Mounts an empty volume, root-owned with mode 0755, over `mountPoint`; throws
    // std::runtime_error when it cannot.
    explicit PowerCutFs(std::string mountPoint, FileLoss loss = FileLoss::BytesAndSize);
    ~PowerCutFs();  // unmounts
    PowerCutFs(const PowerCutFs&) = delete;
    PowerCutFs& operator=(const PowerCutFs&) = delete;

    // The power fails just before the `operation`-th changing operation from the start of the
    // volume (1 is the first): that one and every later one fail with EIO, and nothing more
    // becomes durable. 0 cuts at once.
    void cutBefore(std::uint64_t operation);
    // Whether the power has failed.
    bool isCut() const;
    // The machine comes up again: every object is as it was last synced, whatever no synced
    // entry leads to is gone, and operations work again. Cuts first when the power is still on.
    void powerOn();

    // The changing operations that succeeded so far, one line each ("rename A -> B").
    std::vector<std::string> operations() const;
    // What the program was told is durable under `path`: the bytes of the file that the last
    // successful fsync of its directory found under that name, when the file itself had been
    // synced with them; empty when there was none.
    std::string toldDurable(const std::string& path) const;

    struct Node;
    struct State;

  private:
    std::string mountPoint_;
    FileLoss loss_;
    std::unique_ptr<State> state_;
    ::fuse* fuse_ = nullptr;
    std::thread loop_;
};

}  // namespace quorvane::test
