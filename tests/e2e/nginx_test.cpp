// The real executables against nginx as the release host: a server we did not write, with its
// own ranges, validators and TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/sandbox_test.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool acceptsConnections() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(443);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// nginx on 127.0.0.1:443 with a certificate of the test CA, serving the build's payload from a
// directory of its own below /run (the sandbox's scratch space), with every file it writes there.
class Nginx {
  public:
    Nginx(const Build& build, const std::string& limitRate) {
        char pattern[] = "/run/quorvane-nginx-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        const fs::path release = dir_ + "/www/releases/Quorvane/8.1.0";
        fs::create_directories(release);
        std::ofstream(release / (build.digest + ".7z"), std::ios::binary)
            .write(reinterpret_cast<const char*>(build.payload().data()),
                   static_cast<std::streamsize>(build.size));
        const TestCa::Leaf leaf = TestCa::instance().leafFor("release.quorvane.test");
        std::ofstream(dir_ + "/nginx.conf")
            << "user root;\nworker_processes 1;\npid " << dir_ << "/nginx.pid;\n"
            << "error_log " << dir_ << "/error.log;\nevents { worker_connections 64; }\n"
            << "http {\n"
            << "  log_format e2e '$status \"$http_range\" $body_bytes_sent';\n"
            << "  access_log " << dir_ << "/access.log e2e;\n"
            << "  client_body_temp_path " << dir_ << "/body;\n"
            << "  proxy_temp_path " << dir_ << "/proxy;\n"
            << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
            << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
            << "  scgi_temp_path " << dir_ << "/scgi;\n"
            << "  default_type application/octet-stream;\n"
            << "  server {\n"
            << "    listen 127.0.0.1:443 ssl;\n"
            << "    server_name release.quorvane.test;\n"
            << "    ssl_certificate " << leaf.certFile << ";\n"
            << "    ssl_certificate_key " << leaf.keyFile << ";\n"
            << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
            << "    root " << dir_ << "/www;\n"
            << "    limit_rate " << limitRate << ";\n"
            << "  }\n}\n";
        start();
    }
    ~Nginx() {
        stop();
        fs::remove_all(dir_);
    }

    // Started anew with the same files, so the entity keeps its validators.
    void restart(const std::string& limitRate) {
        stop();
        std::string config;
        {
            std::ifstream in(dir_ + "/nginx.conf");
            std::stringstream text;
            text << in.rdbuf();
            config = text.str();
        }
        const std::size_t at = config.find("limit_rate ");
        config.replace(at, config.find(';', at) - at, "limit_rate " + limitRate);
        std::ofstream(dir_ + "/nginx.conf") << config;
        fs::remove(dir_ + "/access.log");
        start();
    }

    // Body bytes nginx sent, from its access log.
    std::uint64_t bytesSent() const {
        std::ifstream log(dir_ + "/access.log");
        std::uint64_t total = 0;
        for (std::string line; std::getline(log, line);) {
            total += std::strtoull(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
        }
        return total;
    }

  private:
    void start() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf",
                                     "-e", dir_ + "/error.log", "-g", "daemon off;"});
        for (int i = 0; i < 500 && !acceptsConnections(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    void stop() {
        if (process_) {
            process_->signal(SIGTERM);
            process_->wait();
            process_.reset();
        }
    }

    std::string dir_;
    std::unique_ptr<ChildProcess> process_;
};

class NginxTest : public SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (!IsSkipped() && !fs::exists("/usr/sbin/nginx")) {
            GTEST_SKIP() << "nginx is not installed";
        }
    }
};

TEST_F(NginxTest, DownloadsFromARealServer) {
    struct Case {
        const char* name;
        const Build& build;
        bool killFirst;  // kill a slow first run in the middle of its transfer
    };
    const std::vector<Case> cases{
        {"segmented", defaultBuild(), false},
        {"single stream", smallBuild(), false},
        {"segmented, resumed after a kill", defaultBuild(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Nginx nginx(c.build, c.killFirst ? "1m" : "0");
        if (c.killFirst) {
            ChildProcess first(fetchCommand(c.build));
            ASSERT_TRUE(first.waitForOutput(
                [](const std::string& out) { return reached(out, "downloading", 1 << 20); }, 20s));
            first.signal(SIGKILL);
            first.wait();
            nginx.restart("0");
        }
        const Finished run = runToEnd(fetchCommand(c.build));
        EXPECT_EQ(run.exitStatus, 0);
        const std::vector<StatusRecord> records = parseRecords(run.output);
        EXPECT_EQ(phaseSequence(records),
                  (std::vector<std::string>{"connecting", "downloading", "verifying", "complete"}));
        EXPECT_EQ(sha256OfFile(hostFile(c.build, "payload.7z")), c.build.digest);
        if (c.killFirst) {
            EXPECT_LT(nginx.bytesSent(), c.build.size);
        } else {
            EXPECT_GE(nginx.bytesSent(), c.build.size);
        }
    }
}

}  // namespace
}  // namespace quorvane::test
