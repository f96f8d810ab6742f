#pragma once

#include <string>

#include "platform/posix/machine.h"
#include "support/process_state.h"

namespace quorvane::test {

// A fresh simulated machine for each test: a new temporary host directory as drive C:, the
// ProgramData folder C:\ProgramData inside it, C:\ as current directory, SYSTEM and
// Administrators mapped onto the test process's own uid and gid, and the process-wide records
// as a new process has them. Everything is removed and the default machine restored afterwards.
class MachineTest : public ProcessStateTest {
  protected:
    MachineTest();
    ~MachineTest() override;

    // Host directory of drive C:.
    const std::string& root() const { return root_; }

    // Host path of an absolute Windows path on C: (no case-insensitive lookup).
    std::string hostPath(const std::wstring& windowsPath) const;

    // The expected cache directory of the current descriptor:
    // C:\ProgramData\Quorvane\InstallerCache\<digest>.
    std::wstring cacheDir() const;

    // The machine as this test set it up; change a copy and pass it to configure.
    const layer::Machine& settings() const { return settings_; }
    void configure(layer::Machine changed);

  private:
    std::string root_;
    layer::Machine settings_;
};

}  // namespace quorvane::test
