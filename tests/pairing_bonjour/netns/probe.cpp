// Started in the peer namespace by the advertisement tests: advertises the
// device UUID it is given and exits 0 as soon as its responder reports a
// failure, 1 when none comes within the time given (seconds).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/error.hpp"
#include "pairing_bonjour/pairing_bonjour.hpp"

int main(int argc, char** argv) {
    using namespace kelvorn;
    if (argc != 3) return 2;
    try {
        auto ad = pairing_bonjour::Advertisement::start(base::Uuid::parse(argv[1]), "probe", 7355);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
        while (std::chrono::steady_clock::now() < until) {
            if (ad.failed()) {
                std::puts("failed");
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } catch (const Error& e) {
        std::printf("start: %s\n", e.message().c_str());
        return 3;
    }
    std::puts("no failure");
    return 1;
}
