#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/child_process.h"
#include "sandbox/sandbox_fixture.h"

namespace quorvane::test {

// nginx on 127.0.0.1:443 with a certificate of the test CA, serving the build's payload from a
// directory of its own below /run (the sandbox's scratch space), with every file it writes there.
class Nginx {
  public:
    // limitRate in nginx's form: "0" for none, "1m" for 1 MiB/s.
    Nginx(const Build& build, const std::string& limitRate);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Started anew with the same files, so the entity keeps its validators.
    void restart(const std::string& limitRate);
    // Body bytes nginx sent, from its access log.
    std::uint64_t bytesSent() const;
    // The ranges asked for, one per answered request in order ("" for none), from its log.
    std::vector<std::string> ranges() const;

  private:
    void start();
    void stop();

    std::string dir_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace quorvane::test
