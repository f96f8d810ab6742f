#include "support/test_machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/release_descriptor.h"
#include "platform/posix/base/text.h"

namespace quorvane::test {

namespace {

// Removes a tree that the test may have left without rights (directories with mode 000, as a
// protected descriptor creates them), so each directory is opened up before it is emptied.
void removeTree(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) {
        return;
    }
    if (fs::is_directory(status)) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
        for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
            removeTree(entry.path());
        }
    }
    fs::remove(path, error);
}

}  // namespace

MachineTest::MachineTest() {
    char pattern[] = "/tmp/quorvane-machine-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        ADD_FAILURE() << "cannot create the drive root of the test machine";
        return;
    }
    root_ = made;
    // Every machine has ProgramData; the fixture makes it on the host, beside no other folder.
    ::mkdir((root_ + "/ProgramData").c_str(), 0700);
    settings_.drives = {{L'C', layer::Drive{root_, 3}}};
    settings_.programData = L"C:\\ProgramData";
    settings_.currentDirectory = L"C:\\";
    settings_.systemUid = ::getuid();
    settings_.administratorsGid = ::getgid();
    layer::configureMachine(settings_);
}

MachineTest::~MachineTest() {
    layer::configureMachine(layer::Machine{});
    if (!root_.empty()) {
        removeTree(root_);
    }
}

std::string MachineTest::hostPath(const std::wstring& windowsPath) const {
    std::string path = root_;
    for (char c : layer::toUtf8(windowsPath.substr(2))) {
        path += c == '\\' ? '/' : c;
    }
    while (path.size() > root_.size() && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::wstring MachineTest::cacheDir() const {
    return L"C:\\ProgramData\\Quorvane\\InstallerCache\\" + descriptor().expectedDigest;
}

void MachineTest::configure(layer::Machine changed) {
    settings_ = changed;
    layer::configureMachine(std::move(changed));
}

}  // namespace quorvane::test
