/*
 * Runs a relay inside the test process and gives tests logbooks that use it. Settings pass from
 * relayed() through the LAN fixture's book() into the desktop's seams, and relayed_book() then
 * stores the relay's URL in the new logbook. The other helpers act on a finished logbook, either
 * by a JSON command or by opening its store for a moment. Logbooks made this way share one bind
 * counter, so a test can tell how many node starts were tried. At the end the listeners stop
 * first, then the logbooks go, and the relay goes last.
 */
#pragma once
// Logbooks on a loopback relay for the Internet route's suites: the LAN
// fixture's facades with the relay waits of 2 s, a stored relay, and the
// commands the suites repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../relay_route/addresses.hpp"
#include "../support/collection.hpp"
#include "relay_node/relay_node.hpp"
#include "../support/relay.hpp"
#include "lan_support.hpp"

namespace kelvorn::desktop::test {

using namespace std::chrono_literals;

// A missing member gives an empty text, while a JSON null gives "null", so the two stay
// distinguishable. Strings come without their quotes.
inline std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : v ? json::to_text(*v) : ""; }

// The port is picked but nothing listens on it, so connecting there fails.
inline std::string closed_url() { return "http://127.0.0.1:" + std::to_string(test_support::private_port()) + "/"; }

// A transport that counts the dials open at once, each held for a moment.
class CountingTransport final : public network::PeerTransport {
public:
    // Shared by several wrappers, since each transport gets its own; the mutex guards both
    // numbers, and most is a high-water mark that never falls.
    struct Count {
        std::mutex mutex;
        int now = 0;
        int most = 0;
    };
    CountingTransport(std::unique_ptr<network::PeerTransport> inner, std::shared_ptr<Count> count)
        : inner_(std::move(inner)), count_(std::move(count)) {}
    std::unique_ptr<network::PeerStream> dial(std::string_view address) override {
        {
            std::lock_guard lock(count_->mutex);
            // The increment happens inside the comparison, so this dial counts itself: with two
            // open and a peak of two, both numbers become three.
            count_->most = std::max(count_->most, ++count_->now);
        }
        // Waits without the lock, so that other dials can enter and overlap; otherwise the peak
        // could never pass one.
        std::this_thread::sleep_for(150ms);
        // A destructor lowers the count, so it also falls when the inner dial throws, as it does
        // for a closed address. The dial in the return statement finishes before this runs and is
        // therefore still counted.
        struct Leave {
            Count& c;
            ~Leave() {
                std::lock_guard lock(c.mutex);
                --c.now;
            }
        } leave{*count_};
        return inner_->dial(address);
    }
    std::string_view route() const override { return inner_->route(); }

private:
    std::unique_ptr<network::PeerTransport> inner_;
    std::shared_ptr<Count> count_;
};

// Extends the LAN fixture with a relay that lives as long as the test, plus the checks that no
// relayed listener outlives it.
class Internet : public LanTest {
protected:
    void SetUp() override {
        LanTest::SetUp();
        relay_ = std::make_unique<relay_support::InProcessRelay>();
    }
    void TearDown() override {
        // Every relayed accept thread ends before the fixture does.
        for (Logbook* l : books_) {
            // A test may have dropped its desktop already. For the others the stop is followed by
            // a wait, because the accept thread may end a little later than the call.
            if (!l->desk) continue;
            l->desk->stop_relayed();
            EXPECT_TRUE(eventually([&] { return l->locked([](ListenerState& s) { return s.relayed_accepting == 0; }); }))
                << "a relayed accept thread outlived the test";
        }
        // The relay is released after the base fixture has finished, so it is still there while
        // the logbooks shut down.
        LanTest::TearDown();
        relay_.reset();
    }

    // The relay waits of 2 s; the relayed streams' session time as given.
    std::function<void(Seams&)> relayed(std::int64_t session_ms = relay_route::SESSION_TIMEOUT_MS,
                                        std::function<void(Seams&)> more = nullptr) {
        return [this, session_ms, more](Seams& s) {
            RelaySettings r;
            r.session_timeout_ms = session_ms;
            r.node.relay_wait_ms = 2'000;
            // The callback holds its own share of the counter, so it stays valid even if a node
            // calls it late.
            r.on_bind = [b = binds_] { b->fetch_add(1); };
            s.relay = std::move(r);
            // Runs last, so a test can replace what was set above, such as on_bind or the default
            // relays.
            if (more) more(s);
        };
    }
    // A logbook whose stored relay is `url` (the loopback relay when empty).
    Logbook& relayed_book(const std::string& name, const std::string& kind = "admin", std::string url = "",
                          std::int64_t session_ms = relay_route::SESSION_TIMEOUT_MS,
                          std::function<void(Seams&)> more = nullptr) {
        Logbook& l = book(name, kind, relayed(session_ms, std::move(more)));
        // Written straight to the store, which starts no node; the URL is used when the route
        // first starts. A test can pass a closed address here to make that start fail.
        store::Store s = l.desk->open();
        s.set_relay(url.empty() ? relay_->url() : url);
        return l;
    }
    std::optional<std::string> relayed_address(Logbook& l) {
        return l.locked([](ListenerState& s) { return s.relayed_address; });
    }
    base::Uuid device_of(Logbook& l) {
        store::Store s = l.desk->open();
        return s.identity().device.id;
    }
    std::string lan_of(Logbook& l) {
        const std::string lan = *l.locked([](ListenerState& s) { return s.lan_address; });
        return "127.0.0.1:" + lan.substr(lan.rfind(':') + 1);
    }
    void remember(Logbook& l, const base::Uuid& device, const std::string& address) {
        // The address is encoded as a JSON string because a relayed address may itself contain
        // quotes.
        l.run(R"({"command":"remember","device":")" + device.to_string() + R"(","address":)" +
              json::to_text(json::Value(address)) + "}");
    }
    // Saves the two switches without starting or stopping a route; the network command is the one
    // that does both.
    void preferences(Logbook& l, bool lan, bool internet) {
        l.run(std::string(R"({"command":"set_sync_preferences","preferences":{"lan":)") + (lan ? "true" : "false") +
              R"(,"internet":)" + (internet ? "true" : "false") + "}}");
    }
    // A granted device of `admin`'s collection with no logbook behind it.
    base::Uuid granted(Logbook& admin, const std::string& name) {
        // The grant is signed with the authority secret of this logbook, so it has to be one that
        // holds that secret. The row goes directly into the grants table under the device's id,
        // which makes the device a peer without any pairing.
        store::Store s = admin.desk->open();
        const store::Identity id = s.identity();
        const model::Device d = collection_support::new_device(name).device;
        store::insert_json(s.connection(), store::Table::grants, d.id.to_string(),
                           collection_support::grant(s.context().collection, d,
                                                     crypto::Signer::from_secret(id.authority_secret->view())));
        return d.id;
    }
    // Two logbooks with equal hashes hold the same log, which is how the suites detect that a sync
    // has arrived.
    std::string state_hash(Logbook& l) {
        store::Store s = l.desk->open();
        return s.state_hash();
    }
    void log_contact(Logbook& l, const std::string& call) {
        store::Store s = l.desk->open();
        (void)s.create_contacts_with({collection_support::contact(call)}, nullptr);
    }
    // Counts the stored routes, so publishing an unchanged route again must leave the number as it
    // was.
    std::int64_t route_versions(Logbook& l) {
        store::Store s = l.desk->open();
        return collection_support::count(s.connection(), "SELECT count(*) FROM routes");
    }
    // The sync command's outcomes as (device, ok, error) texts.
    std::vector<std::string> outcomes(const json::Value& answer) {
        std::vector<std::string> out;
        for (const json::Value& o : answer.as_array())
            out.push_back(text_of(o.find("device")) + " " + text_of(o.find("ok")) + " " + text_of(o.find("error")));
        return out;
    }
    // Builds the text that outcomes() gives for one peer. An empty error stands for JSON null, so
    // success reads as the id followed by "true null".
    std::string outcome(const base::Uuid& device, bool ok, const std::string& error) {
        return device.to_string() + (ok ? " true " : " false ") + (error.empty() ? "null" : error);
    }

    std::unique_ptr<relay_support::InProcessRelay> relay_;
    std::shared_ptr<std::atomic<int>> binds_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace kelvorn::desktop::test
