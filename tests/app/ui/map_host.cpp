// The test map host of the real-window runs: HTTPS on 127.0.0.1 at a free port,
// serving a folder under "/map/" (byte ranges answered with 206), and one log line
// per request: the path, the Range header, the user agent and the status, tab
// separated. Prints the port on its first line of output, then serves until its
// standard input closes.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kelvorn-map-host CERT KEY FOLDER LOG\n");
        return 2;
    }
    httplib::SSLServer server(argv[1], argv[2]);
    if (!server.is_valid()) {
        std::fprintf(stderr, "kelvorn-map-host: the certificate or key cannot be read\n");
        return 1;
    }
    std::ofstream log(argv[4], std::ios::app);
    std::mutex log_mutex;
    server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
        std::lock_guard lock(log_mutex);
        log << req.path << '\t' << req.get_header_value("Range") << '\t' << req.get_header_value("User-Agent") << '\t'
            << res.status << std::endl;
    });
    if (!server.set_mount_point("/map", std::string(argv[3]) + "/map")) {
        std::fprintf(stderr, "kelvorn-map-host: no folder %s/map\n", argv[3]);
        return 1;
    }
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "kelvorn-map-host: no port\n");
        return 1;
    }
    std::cout << port << std::endl;
    std::thread serving([&] { server.listen_after_bind(); });
    // The test ends the host by closing its input (or by a signal).
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    serving.join();
    return 0;
}
