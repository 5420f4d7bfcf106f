#pragma once
// Logbooks on loopback for the local-network suites: facades with the
// discovery and LAN-port seams, a counter of change signals, and a wait that
// every session and joiner thread has ended before a test ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/ports.hpp"
#include "base/error.hpp"
#include "desktop/desktop.hpp"
#include "desktop/network/sync_preferences.hpp"
#include "i18n/i18n.hpp"
#include "net/net.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {

// Polls `done` every 10 ms for up to `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A TCP connection to 127.0.0.1:`port`, or -1 when none was made.
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const net::Address a = net::loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Prints how long after `attack` began a member's sync under it succeeded:
// the figure the attack rows report, asserted nowhere.
inline void report_synced(const std::string& row, std::chrono::steady_clock::time_point attack) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - attack);
    std::printf("%s: the member synced %lld ms after the attack began\n", row.c_str(),
                static_cast<long long>(took.count()));
}

// The neighbours a logbook list would register: a fixed set of facades.
class FixedNeighbours final : public Neighbours {
public:
    std::vector<std::weak_ptr<Desktop>> facades;
    std::vector<std::shared_ptr<Desktop>> others() override {
        std::vector<std::shared_ptr<Desktop>> out;
        for (auto& w : facades)
            if (auto d = w.lock(); d && d->collection()) out.push_back(d);
        return out;
    }
    std::shared_ptr<Desktop> find(const base::Uuid& collection) override {
        for (auto& w : facades)
            if (auto d = w.lock(); d && d->collection() == collection) return d;
        return nullptr;
    }
};

struct Logbook {
    std::filesystem::path folder;
    std::shared_ptr<Desktop> desk;
    std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
    FakeClock clock;

    json::Value run(std::string_view text) { return desk->execute(request(text)); }
    // The outermost message of the command's failure, or "" when it succeeds.
    std::string refusal(std::string_view text) {
        try {
            (void)run(text);
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }
    json::Value snapshot() { return run(R"({"command":"snapshot"})"); }
    ListenerState& state() { return *desk->listener_state(); }
    template <class F>
    auto locked(F&& f) {
        std::lock_guard lock(state().mutex);
        return f(state());
    }
};

class LanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { projection::register_rebuild(); }
    void SetUp() override {
        i18n::set_english(true);
        std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "kelvorn-lan-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        secure_ = std::make_shared<secure_store::MemorySecureStore>();
    }
    void TearDown() override {
        // Every session and joiner thread ends before the fixture does.
        for (Logbook* l : books_) {
            if (!l->desk) continue;
            EXPECT_TRUE(eventually([&] {
                return l->desk->network()->permits->free() == 8 &&
                       l->locked([](ListenerState& s) { return !s.pairing.asking && !s.pairing.pending; });
            })) << "a session or joiner thread outlived the test";
            l->desk.reset();
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        i18n::set_english(false);
    }

    Seams seams(const FakeClock& clock) {
        Seams s{built_handlers(), clock.clock()};
        s.discovery = DiscoverySettings{"127.0.0.1:0", target_, std::chrono::milliseconds(250)};
        s.lan_port = lan_port_;
        s.lan_fallback_port = lan_fallback_port_;
        return s;
    }

    // A logbook folder with a facade; `kind`: "admin" (a new collection),
    // "bare" (an identity, no collection), "none" (no database).
    Logbook& book(const std::string& name, const std::string& kind = "admin",
                  const std::function<void(Seams&)>& adjust = nullptr) {
        auto l = std::make_unique<Logbook>();
        l->folder = root_ / name;
        std::filesystem::create_directories(l->folder);
        if (kind != "none")
            (void)store::Store::init_with_secure_store(l->folder, name, kind == "admin", secure_);
        Seams s = seams(l->clock);
        if (adjust) adjust(s);
        l->desk = Desktop::with_seams(l->folder, secure_, std::move(s));
        l->desk->set_change_handler([c = l->changes] { c->fetch_add(1); });
        books_.push_back(l.get());
        owned_.push_back(std::move(l));
        return *owned_.back();
    }

    // `member` joins the collection of `admin` through its grant.
    void join(Logbook& admin, Logbook& member) {
        store::Store a = store::Store::open_with_secure_store(admin.folder, secure_);
        store::Store b = store::Store::open_with_secure_store(member.folder, secure_);
        b.join(a.context(), a.issue_grant(b.identity().device, std::nullopt));
    }

    std::filesystem::path root_;
    std::shared_ptr<secure_store::SecureStore> secure_;
    std::string target_ = "127.0.0.1:9";
    std::uint16_t lan_port_ = 0;
    // The port taken when lan_port_ is held; none: a free one.
    std::optional<std::uint16_t> lan_fallback_port_;
    std::vector<Logbook*> books_;
    std::vector<std::unique_ptr<Logbook>> owned_;
};

}  // namespace kelvorn::desktop::test
