#pragma once
// Debian's nginx as the TLS front of a relay, run from a directory of its own
// with the shipped snippet (relay/nginx-kelvorn-relay.conf): only the upstream
// port, the listen address, the server name and the certificate paths are
// replaced. One process (daemon off, master_process off), every temporary path
// inside the directory, a private port on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/time.hpp"
#include "https_server.hpp"
#include "net/net.hpp"
#include "ports.hpp"

namespace kelvorn::test {

inline constexpr const char* NGINX = "/usr/sbin/nginx";

inline bool nginx_installed() { return ::access(NGINX, X_OK) == 0; }

class NginxFront {
public:
    // Takes a private port on 127.0.0.1; start() runs nginx on it, so that the
    // relay can be told the front's URL before nginx is told the relay's port.
    NginxFront(std::string snippet_file, const TestCa& ca) : snippet_file_(std::move(snippet_file)), ca_(ca) {
        dir_ = std::filesystem::temp_directory_path() / ("kelvorn-nginx-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        port_ = test_support::private_port();
    }
    // Serves "relay.test" with the CA's certificate and passes /kelvorn-relay/
    // on to 127.0.0.1:`upstream`; throws when nginx does not listen.
    void start(std::uint16_t upstream) {
        std::ifstream in(snippet_file_);
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        if (s.empty()) throw std::runtime_error("the nginx snippet is missing: " + snippet_file_);
        replace(s, "127.0.0.1:7357", "127.0.0.1:" + std::to_string(upstream));
        replace(s, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
        replace(s, "server_name relay.example.org;", "server_name relay.test;");
        replace(s, "/etc/ssl/certs/relay.example.org.pem", ca_.cert());
        replace(s, "/etc/ssl/private/relay.example.org.key", ca_.key());
        const std::string d = dir_.string();
        // As root nginx gives its temporary folders to "nobody", who does not
        // exist in a user namespace: they stay root's.
        std::ofstream(dir_ / "nginx.conf") << (::geteuid() == 0 ? "user root;\n" : "")
                                           << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                           << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n"
                                           << "events { worker_connections 256; }\nhttp {\n"
                                           << "access_log off;\nclient_body_temp_path " << d << "/body;\n"
                                           << "proxy_temp_path " << d << "/proxy;\nfastcgi_temp_path " << d
                                           << "/fastcgi;\nuwsgi_temp_path " << d << "/uwsgi;\nscgi_temp_path " << d
                                           << "/scgi;\n"
                                           << s << "\n}\n";
        if (!launch()) throw std::runtime_error("nginx exited at start: " + log());
    }
    NginxFront(const NginxFront&) = delete;
    NginxFront& operator=(const NginxFront&) = delete;
    ~NginxFront() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::uint16_t port() const noexcept { return port_; }
    std::string log() const {
        std::ifstream in(dir_ / "stderr.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string snippet_file_;
    const TestCa& ca_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;

    static std::atomic<int>& counter() {
        static std::atomic<int> c{0};
        return c;
    }
    static void replace(std::string& s, const std::string& from, const std::string& to) {
        const std::size_t at = s.find(from);
        if (at == std::string::npos) throw std::runtime_error("the nginx snippet lacks " + from);
        s.replace(at, from.size(), to);
    }
    // Starts nginx and waits until its port takes connections; false when it
    // exited first.
    bool launch() {
        const std::string d = dir_.string(), conf = d + "/nginx.conf", log = d + "/stderr.log";
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl(NGINX, NGINX, "-e", "stderr", "-p", d.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        base::SystemClock clock;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            try {
                net::Socket s = net::connect(net::loopback(port_), net::Deadline::after(clock, 200));
                return true;
            } catch (const Error&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        stop();
        throw std::runtime_error("nginx did not listen within 10 s: " + this->log());
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
};

}  // namespace kelvorn::test
