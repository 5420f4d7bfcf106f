#pragma once
// A loopback HTTPS server for the client's suites: a CA and a server certificate
// made by openssl at test time, the server on 127.0.0.1 at a free port, and the
// client's seam pointing the test host names at it.
#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace kelvorn::test {

// A loopback port nothing listens on: bound, read and closed again.
inline std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The host names a TestCa certifies unless told others.
inline const std::vector<std::string>& default_test_hosts() {
    static const std::vector<std::string> hosts{"update.test", "map.test",    "pota.test",     "wwff.test",
                                                "qrz.test",    "hamqth.test", "programs.test", "relay.test",  "lotw.test",  "localhost",
                                                "www.eqsl.test", "eqsl.test"};
    return hosts;
}

// Makes a CA and a certificate for the test host names, signed by it.
class TestCa {
public:
    explicit TestCa(const std::string& name, const std::vector<std::string>& hosts = default_test_hosts()) {
        dir_ = std::filesystem::temp_directory_path() /
               ("kelvorn-ca-" + name + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        std::string names;
        for (const std::string& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
        std::ofstream(dir_ / "ext.cnf") << "subjectAltName=" << names << "\n"
                                        << "basicConstraints=CA:FALSE\n";
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kelvorn-test-" + name +
            " -keyout ca.key -out ca.pem");
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=update.test -keyout server.key "
            "-out server.csr");
        run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile ext.cnf -out server.pem");
    }
    ~TestCa() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string ca() const { return (dir_ / "ca.pem").string(); }
    std::string cert() const { return (dir_ / "server.pem").string(); }
    std::string key() const { return (dir_ / "server.key").string(); }

private:
    std::filesystem::path dir_;
    static std::atomic<int>& counter() {
        static std::atomic<int> c{0};
        return c;
    }
    void run(const std::string& command) {
        std::string full = "cd '" + dir_.string() + "' && " + command + " >/dev/null 2>&1";
        if (std::system(full.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
    }
};

class HttpsServer {
public:
    explicit HttpsServer(const TestCa& ca) : server_(ca.cert().c_str(), ca.key().c_str()) {
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("no port for the test server");
        // The logger runs only after the answer has been written, so a client can
        // hold its answer before the request is recorded: count requests as they
        // begin and let the readers wait for the records of those begun.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            ++begun_;
            // The body is read after this handler: a multipart body renamed
            // here is kept as sent instead of being taken apart.
            if (raw_multipart_ && req.get_header_value("Content-Type").starts_with("multipart/form-data")) {
                auto& headers = const_cast<httplib::Request&>(req).headers;
                const std::string type = req.get_header_value("Content-Type");
                headers.erase("Content-Type");
                headers.emplace("Content-Type", "application/octet-stream");
                headers.emplace(std::string(MULTIPART_TYPE), type);
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            {
                std::lock_guard lock(mutex_);
                Seen s;
                s.method = req.method;
                s.target = req.target;
                s.headers = req.headers;
                s.body = req.body;
                seen_.push_back(std::move(s));
            }
            cv_.notify_all();
        });
    }
    ~HttpsServer() { shutdown(); }
    // Releases stalled handlers and stops serving; once it returns no handler
    // runs, so a suite may drop what its handlers read. Safe to call twice.
    void shutdown() {
        release_stalled();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // The socket listens from construction on, so a client may connect at once;
    // stop() only ends a loop that has started, so wait for it.
    void start() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    httplib::SSLServer& server() { return server_; }
    // Multipart bodies reach the handlers and the records as sent, their
    // content type under MULTIPART_TYPE. Set before start().
    static constexpr std::string_view MULTIPART_TYPE = "X-Multipart-Content-Type";
    void keep_multipart_raw() { raw_multipart_ = true; }
    int port() const { return port_; }

    struct Seen {
        std::string method;
        std::string target;
        httplib::Headers headers;  // names compared without case
        std::string body;
        std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
        bool has(const std::string& name) const { return headers.count(name) > 0; }
    };
    std::vector<Seen> seen() {
        std::unique_lock lock(mutex_);
        wait_for_records(lock);
        return seen_;
    }
    std::size_t requests() {
        std::unique_lock lock(mutex_);
        wait_for_records(lock);
        return seen_.size() + stalled_count_;
    }

    // A handler that never answers until the server is torn down.
    void stall() {
        std::unique_lock lock(mutex_);
        ++stalled_count_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
    }
    std::size_t stalled() {
        std::lock_guard lock(mutex_);
        return stalled_count_;
    }
    void release_stalled() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

    // The endpoints the seam maps by default, each to "<endpoint>.test" (the
    // QRZ XML directory and the QRZ logbook both answer as "qrz.test"; eQSL
    // answers as "www.eqsl.test", and its files also on "eqsl.test").
    static std::vector<std::pair<std::string, std::string>> default_endpoints() {
        std::vector<std::pair<std::string, std::string>> out;
        for (std::string_view endpoint : {http::UPDATE_ENDPOINT, http::MAP_ENDPOINT, http::POTA_ENDPOINT,
                                          http::WWFF_ENDPOINT, http::QRZ_XML_ENDPOINT, http::HAMQTH_ENDPOINT,
                                          http::PROGRAMS_ENDPOINT, http::QRZ_LOGBOOK_ENDPOINT, http::LOTW_ENDPOINT})
            out.emplace_back(std::string(endpoint),
                             (endpoint == http::QRZ_XML_ENDPOINT ? std::string("qrz") : std::string(endpoint)) + ".test");
        out.emplace_back(std::string(http::EQSL_ENDPOINT), "www.eqsl.test");
        return out;
    }

    // Points the client's seam at this server for every mapped test host (by
    // default each endpoint's "<endpoint>.test"). A reserved .test name that
    // no mapping sends here fails at name resolution, so no test reaches a
    // real service.
    http::Seam seam(const TestCa& ca,
                    const std::vector<std::pair<std::string, std::string>>& endpoints = default_endpoints()) const {
        http::Seam s;
        s.ca_file = ca.ca();
        for (const auto& [endpoint, host] : endpoints) {
            s.loopback[host] = static_cast<std::uint16_t>(port_);
            s.hosts[endpoint] = host;
        }
        // The eQSL site's files may come from the host without its first label.
        if (s.loopback.contains("www.eqsl.test")) s.loopback["eqsl.test"] = static_cast<std::uint16_t>(port_);
        return s;
    }

private:
    // Every begun request is recorded or stalled within a bound; past it the
    // reader gets what there is and the test's own checks say what is missing.
    void wait_for_records(std::unique_lock<std::mutex>& lock) {
        cv_.wait_for(lock, std::chrono::seconds(10),
                     [&] { return seen_.size() + stalled_count_ >= begun_; });
    }

    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
    std::size_t stalled_count_ = 0;
    std::size_t begun_ = 0;
    bool released_ = false;
    bool raw_multipart_ = false;
};

// A suite against the loopback server: one CA for the whole suite (openssl is
// slow), a fresh server for each test with the suite's `routes`, and the
// client's seam pointed at it until the test ends.
class HttpsSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = new TestCa("suite"); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    void SetUp() override {
        server_ = std::make_unique<HttpsServer>(*ca_);
        routes(server_->server());
        server_->start();
        http::set_seam(server_->seam(*ca_));
    }
    void TearDown() override {
        http::set_seam(std::nullopt);
        // The handlers read server_: they end before it is dropped.
        if (server_) server_->shutdown();
        server_.reset();
    }
    // The handlers, set before the server takes a request.
    virtual void routes(httplib::SSLServer& server) = 0;

    inline static TestCa* ca_ = nullptr;
    std::unique_ptr<HttpsServer> server_;
};

}  // namespace kelvorn::test
