#pragma once
// Two real profiles for the pairing suites: A, the administrator of a new
// collection, hosting through a PeerServer on 127.0.0.1 with a scripted
// approver, and B, a new device with an identity and no collection. One
// manual clock drives both stores, the sessions and the channels.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "network/network.hpp"
#include "network/pairing.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "../support/approvers.hpp"
#include "../support/collection.hpp"
#include "../support/peer_server.hpp"

namespace kelvorn::network::pairing_test {

using store::testing_support::message_of;

inline const std::string REJECTED = "peer: " + std::string(REQUEST_REJECTED);

class PairingTest : public store::testing_support::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        clock_ = std::make_shared<base::ManualClock>(collection_support::NOW_MILLIS, 1'000'000);
        a_.emplace(store::Store::init_with_secure_store(root_ / "a", "alpha", true, secure_));
        b_.emplace(store::Store::init_with_secure_store(root_ / "b", "bravo", false, secure_));
        a_->set_clock(clock_);
        b_->set_clock(clock_);
        context_ = a_->context();
        a_device_ = a_->identity().device;
        b_device_ = b_->identity().device;
        approver_ = std::make_shared<peer_support::ScriptedApprover>(CODE);
    }
    void TearDown() override {
        server_.reset();
        b_.reset();
        a_.reset();
        i18n::set_english(false);
        StoreTest::TearDown();
    }

    peer_support::PeerServer& server() {
        if (!server_) server_ = std::make_unique<peer_support::PeerServer>(root_ / "a", secure_, clock_, approver_);
        return *server_;
    }

    // B pairs with A's window by `code` over a recorded pairing dial.
    base::Uuid pair_b(std::string_view code, const std::optional<std::string>& address = std::nullopt,
                      std::optional<std::string> host = std::nullopt) {
        auto stream = std::make_unique<peer_support::RecordingStream>(
            dial_pairing(host.value_or(server().address()), clock_), recording_, nullptr);
        return request_pairing_code(*b_, std::move(stream), address, code, [&] { ++notices_; });
    }
    std::string pair_b_message(std::string_view code, const std::optional<std::string>& address = std::nullopt) {
        return message_of([&] { (void)pair_b(code, address); });
    }

    // A handshake with `secret` and no route binding, ready for crafted messages.
    Channel raw_client(std::string_view secret, std::optional<std::string> expected = std::nullopt) {
        TcpTransport t(clock_);
        return Channel::handshake_with(t.dial(server().address()), secret, expected, {}, clock_);
    }

    std::string b_secret() { return std::string(b_->identity().transport_secret.view()); }
    std::string dump_b() { return collection_support::dump(b_->connection()); }
    std::optional<crypto::Signed<model::Grant>> grant_on_a(const base::Uuid& device) {
        return store::get_json<crypto::Signed<model::Grant>>(a_->connection(), store::Table::grants,
                                                             device.to_string());
    }

    static constexpr const char* CODE = "27182818";
    std::shared_ptr<base::ManualClock> clock_;
    std::optional<store::Store> a_, b_;
    model::Context context_;
    model::Device a_device_, b_device_;
    std::shared_ptr<peer_support::ScriptedApprover> approver_;
    std::unique_ptr<peer_support::PeerServer> server_;
    std::shared_ptr<peer_support::Recording> recording_ = std::make_shared<peer_support::Recording>();
    int notices_ = 0;
};

// One direction of an in-memory stream pair.
struct PipeBuffer {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::uint8_t> bytes;
    bool closed = false;
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
};

// An end of an in-memory stream pair whose deadline cell, on the test's
// clock, fails reads and writes once passed, as a relayed stream's does; a
// blocked read looks at the cell again every few milliseconds.
class MemoryStream final : public PeerStream {
public:
    MemoryStream(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out,
                 std::shared_ptr<SessionDeadline> cell)
        : in_(std::move(in)), out_(std::move(out)), cell_(std::move(cell)) {}
    ~MemoryStream() override {
        out_->close();
        in_->close();
    }

    std::size_t read(std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(in_->mutex);
        for (;;) {
            check();
            if (!in_->bytes.empty()) {
                const std::size_t n = std::min(buffer.size(), in_->bytes.size());
                std::copy_n(in_->bytes.begin(), n, buffer.begin());
                in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
                return n;
            }
            if (in_->closed) return 0;
            in_->changed.wait_for(lock, std::chrono::milliseconds(5));
        }
    }
    std::size_t write(std::span<const std::uint8_t> bytes) override {
        check();
        std::lock_guard lock(out_->mutex);
        if (out_->closed) throw Error("stream closed");
        out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.end());
        out_->changed.notify_all();
        return bytes.size();
    }
    void flush() override {}
    void extend(std::int64_t at) override { cell_->extend(at); }
    std::shared_ptr<SessionDeadline> deadline() const override { return cell_; }

    // Two connected ends, each with its own cell `millis` from now.
    static std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> pair(
        std::shared_ptr<base::Clock> clock, std::int64_t millis) {
        auto one = std::make_shared<PipeBuffer>();
        auto two = std::make_shared<PipeBuffer>();
        return {std::make_unique<MemoryStream>(one, two, SessionDeadline::after(clock, millis)),
                std::make_unique<MemoryStream>(two, one, SessionDeadline::after(clock, millis))};
    }

private:
    void check() const {
        if (cell_->remaining(1) <= 0) throw Error("relayed stream deadline exceeded");
    }
    std::shared_ptr<PipeBuffer> in_, out_;
    std::shared_ptr<SessionDeadline> cell_;
};

}  // namespace kelvorn::network::pairing_test
