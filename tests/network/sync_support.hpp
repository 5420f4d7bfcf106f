#pragma once
// Two real profiles of one collection for the sync suites: A, the
// administrator, served by a PeerServer on 127.0.0.1, and B, joined through
// A's grant. Sessions run on a manual clock; raw clients and servers speak
// over real channels with crafted messages.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "network/network.hpp"
#include "store/store.hpp"
#include "../support/collection.hpp"
#include "../support/peer_server.hpp"

namespace kelvorn::network::sync_test {

using store::testing_support::message_of;

class SyncTest : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        clock_ = std::make_shared<base::ManualClock>(collection_support::NOW_MILLIS, 1'000'000);
        a_.emplace(store::Store::init_with_secure_store(root_ / "a", "alpha", true, secure_));
        b_.emplace(store::Store::init_with_secure_store(root_ / "b", "bravo", false, secure_));
        a_->set_clock(clock_);
        b_->set_clock(clock_);
        context_ = a_->context();
        b_->join(context_, a_->issue_grant(b_->identity().device, std::nullopt));
        a_id_ = a_->identity().device.id;
        b_id_ = b_->identity().device.id;
    }
    void TearDown() override {
        server_.reset();
        b_.reset();
        a_.reset();
        StoreTest::TearDown();
    }

    peer_support::PeerServer& server() {
        if (!server_) server_ = std::make_unique<peer_support::PeerServer>(root_ / "a", secure_, clock_);
        return *server_;
    }
    TransportFor tcp() {
        return [clock = clock_](std::string_view) -> std::unique_ptr<PeerTransport> {
            return std::make_unique<TcpTransport>(clock);
        };
    }
    // B syncs with A over `address` (the server's by default).
    std::string sync_b(std::optional<std::string> address = std::nullopt) {
        return sync_routes(*b_, PeerRoutes{a_id_, {address.value_or(server().address())}}, tcp(), *clock_);
    }
    std::string sync_b_message(std::optional<std::string> address = std::nullopt) {
        return message_of([&] { (void)sync_b(address); });
    }
    // Any profile `s` syncs with `peer` over `address`: the error, or "(no error)".
    std::string sync_message(store::Store& s, const base::Uuid& peer, const std::string& address) {
        return message_of([&] { (void)sync_routes(s, PeerRoutes{peer, {address}}, tcp(), *clock_); });
    }
    // B learns of a revocation in its first session with A after it, once its
    // inventory went out: that session may end with the states apart. The
    // next one brings them level.
    void sync_b_until_level() {
        const std::string first = sync_b_message();
        EXPECT_TRUE(first == "(no error)" ||
                    first == "peer acknowledgement differs from local durable state; retry synchronization")
            << first;
        EXPECT_EQ(sync_b_message(), "(no error)");
        EXPECT_EQ(b_->state_hash(), a_->state_hash());
    }

    void add_contacts(store::Store& s, std::size_t n, const std::string& prefix = "DL") {
        std::vector<model::Qso> batch;
        for (std::size_t i = 0; i < n; ++i) batch.push_back(collection_support::contact(prefix + std::to_string(i)));
        s.create_contacts_with(std::move(batch), store::quiet);
    }

    // A third profile of the collection, joined through A.
    std::unique_ptr<store::Store> joined(const std::string& name) {
        auto s = std::make_unique<store::Store>(store::Store::init_with_secure_store(root_ / name, name, false, secure_));
        s->set_clock(clock_);
        s->join(context_, a_->issue_grant(s->identity().device, std::nullopt));
        return s;
    }

    // A handshake as B (or with `secret`) to the server, ready for crafted messages.
    Channel raw_client(std::string_view secret, const std::string& address) {
        TcpTransport t(clock_);
        return Channel::handshake_with(t.dial(address), secret, a_->identity().device.transport_key,
                                       route_binding(context_.collection), clock_);
    }

    std::shared_ptr<base::ManualClock> clock_;
    std::optional<store::Store> a_, b_;
    model::Context context_;
    base::Uuid a_id_, b_id_;
    std::unique_ptr<peer_support::PeerServer> server_;
};

// A server that answers with A's key and runs `script` on the channel: for
// crafted answers to a real client. What the script throws is its result.
class RawServer {
public:
    using Script = std::function<void(Channel&)>;
    RawServer(std::string secret, std::shared_ptr<base::Clock> clock, Script script)
        : listener_(net::listen_loopback(0, 4)) {
        thread_ = std::thread([this, secret = std::move(secret), clock = std::move(clock), script] {
            base::SystemClock real;
            try {
                std::optional<net::Socket> s;
                for (int i = 0; i < 600 && !s && !stop_; ++i) s = net::accept(listener_, peer_support::slice(real));
                if (!s) return;
                ++connections_;
                Incoming in = Incoming::accept(std::move(*s), clock);
                Channel channel = Channel::respond(std::move(in.stream), secret, clock);
                script(channel);
            } catch (const Error& e) {
                result_ = e.full_message();
            }
        });
    }
    ~RawServer() { join(); }
    void join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port); }
    int connections() const { return connections_; }
    // After join(): the script's error, or "" when it ran through.
    const std::string& result() const { return result_; }

private:
    net::Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::string result_;
    std::thread thread_;
};

}  // namespace kelvorn::network::sync_test
