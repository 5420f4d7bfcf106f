#pragma once
// A profile that answers peers through its relayed node, on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "network/network.hpp"
#include "relay_node/relay_node.hpp"
#include "store/store.hpp"

namespace kelvorn::relay_support {

// Serves every stream `node` accepts with a fresh store of `profile`; pairing
// requests go to `approver`.
class RelayServing {
public:
    RelayServing(std::shared_ptr<relay_route::RelayNode> node, std::filesystem::path profile,
                 std::shared_ptr<secure_store::SecureStore> secure, std::shared_ptr<base::Clock> clock,
                 std::shared_ptr<network::Approve> approver = std::make_shared<network::RefuseAll>())
        : node_(std::move(node)), approver_(std::move(approver)) {
        thread_ = std::thread([this, profile, secure, clock] {
            for (;;) {
                std::unique_ptr<relay_route::RelayStream> stream;
                try {
                    stream = node_->accept();
                } catch (const Error&) {
                    return;
                }
                std::string result;
                try {
                    store::Store store = store::Store::open_with_secure_store(profile, secure);
                    store.set_clock(clock);
                    // Past the handshake the stream takes one of the node's
                    // permits; every peer counts as a member here.
                    relay_route::RelayStream& relayed = *stream;
                    network::serve_connection_approved(store, std::move(stream), *approver_, [&](std::string_view) {
                        if (!relayed.authenticated(true)) throw Error("relayed session limit reached; retry later");
                    });
                } catch (const Error& e) {
                    result = e.full_message();
                }
                std::lock_guard lock(mutex_);
                results_.push_back(result);
                served_.notify_all();
            }
        });
    }
    ~RelayServing() {
        node_->shutdown();
        thread_.join();
    }
    // The results once `count` sessions have ended here, or what there is
    // after 10 s: the serving side may still be closing its session when the
    // dialler's returns.
    std::vector<std::string> results(std::size_t count) {
        std::unique_lock lock(mutex_);
        served_.wait_for(lock, std::chrono::seconds(10), [&] { return results_.size() >= count; });
        return results_;
    }

private:
    std::shared_ptr<relay_route::RelayNode> node_;
    std::shared_ptr<network::Approve> approver_;
    std::mutex mutex_;
    std::condition_variable served_;
    std::vector<std::string> results_;
    std::thread thread_;
};

}  // namespace kelvorn::relay_support
