/*
 * Runs a real nginx on loopback port 443 that serves one build's payload over TLS at a limited
 * rate. The constructor fills a fresh directory with the payload and the configuration and starts
 * the server; a restart changes the rate in that same configuration. What was requested and sent
 * is read back from the access log, so the log format and the two functions that parse it must
 * change together.
 */
#include "sandbox/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quorvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tries the TCP connection alone, with no TLS handshake and no request.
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

}  // namespace

Nginx::Nginx(const Build& build, const std::string& limitRate) {
    // mkdtemp writes the final name into this buffer, so it must be a modifiable array.
    char pattern[] = "/run/quorvane-nginx-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const fs::path release = dir_ + "/www" + build.path;
    fs::create_directories(release.parent_path());
    std::ofstream(release, std::ios::binary)
        .write(reinterpret_cast<const char*>(build.payload().data()),
               static_cast<std::streamsize>(build.size));
    const TestCa::Leaf leaf = TestCa::instance().leafFor("release.quorvane.test");
    // A log line looks like `206 "bytes=1000-" 5000`: ranges() takes what stands between the first
    // two quotes, bytesSent() the number after the last space.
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

Nginx::~Nginx() {
    stop();
    fs::remove_all(dir_);
}

void Nginx::restart(const std::string& limitRate) {
    stop();
    std::string config;
    {
        std::ifstream in(dir_ + "/nginx.conf");
        std::stringstream text;
        text << in.rdbuf();
        config = text.str();
    }
    // Replaces up to the semicolon but not the semicolon itself: `limit_rate 64k;` with "1m"
    // becomes `limit_rate 1m;`.
    const std::size_t at = config.find("limit_rate ");
    config.replace(at, config.find(';', at) - at, "limit_rate " + limitRate);
    std::ofstream(dir_ + "/nginx.conf") << config;
    // Removed while nginx is down, so the counts cover only requests since this restart.
    fs::remove(dir_ + "/access.log");
    start();
}

// nginx logs a request when it ends, so a transfer still under way is not counted; without a log
// the sum is 0.
std::uint64_t Nginx::bytesSent() const {
    std::ifstream log(dir_ + "/access.log");
    std::uint64_t total = 0;
    for (std::string line; std::getline(log, line);) {
        total += std::strtoull(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
    }
    return total;
}

std::vector<std::string> Nginx::ranges() const {
    std::ifstream log(dir_ + "/access.log");
    std::vector<std::string> result;
    for (std::string line; std::getline(log, line);) {
        const std::size_t open = line.find('"');
        const std::size_t close = line.find('"', open + 1);
        std::string range = line.substr(open + 1, close - open - 1);
        // nginx logs a missing header as "-"; it becomes an empty string, keeping one entry per
        // logged request.
        result.push_back(range == "-" ? "" : range);
    }
    return result;
}

void Nginx::start() {
    // With the daemon off, nginx stays the direct child, which stop() can signal and wait for.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e",
                                 dir_ + "/error.log", "-g", "daemon off;"});
    // At most 500 pauses of 10 ms, about 5 s.
    for (int i = 0; i < 500 && !acceptsConnections(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
}

void Nginx::stop() {
    if (process_) {
        process_->signal(SIGTERM);
        // Waiting frees the port and ends log writing before a restart or the directory's removal.
        process_->wait();
        process_.reset();
    }
}

}  // namespace quorvane::test
