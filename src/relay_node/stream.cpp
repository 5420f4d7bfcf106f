// The blocking stream a session reads and writes, with its deadline; the
// loop fills its reads and drains its writes.
#include "relay_node/shared.hpp"

#include <algorithm>
#include <cstring>

#include "net/net.hpp"

namespace kelvorn::relay_route {

namespace {

// The message goes to the user and the marker travels as Error's second argument, so code above
// can tell a timeout from a failed stream without reading the wording.
[[noreturn]] void timed_out(std::string message) { throw Error(std::move(message), std::string(net::TIMED_OUT_MARKER)); }
[[noreturn]] void failed(std::string message) { throw Error(std::move(message), std::string(net::FAILED_MARKER)); }

}  // namespace

// ---- the stream --------------------------------------------------------------

RelayStream::RelayStream(std::shared_ptr<StreamShared> shared) : shared_(std::move(shared)) {}

// Returns a reference into the shared state, not a copy; it stays valid only while something still
// holds that state.
const std::string& RelayStream::source() const noexcept { return shared_->source; }

// An empty source passes at once and takes no permit. Otherwise the flag is tested and set under
// one lock, so repeated calls take a single permit; false means the node is gone, the link has
// ended or take refused.
bool RelayStream::authenticated(bool member) {
    if (shared_->source.empty()) return true;
    const std::shared_ptr<Shared> node = shared_->node.lock();
    if (!node) return false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->authenticated) return true;
        // An ended link gives back no permit: it must not take one.
        if (shared_->ended || !node->take(member)) return false;
        shared_->authenticated = true;
        shared_->member = member;
    }
    // The loop frees the handshake's place on its next round.
    node->mark(shared_);
    return true;
}

// Unread items are discarded, while queued writes are left in place. The node is held weakly, so a
// stream may outlive it and then simply has nobody to mark.
RelayStream::~RelayStream() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->dropped = true;
        shared_->reads.clear();
    }
    if (auto node = shared_->node.lock()) node->mark(shared_);
}

void RelayStream::check_deadline() const {
    if (shared_->deadline->remaining(1) <= 0) timed_out("relayed session deadline exceeded");
}

void RelayStream::extend(std::int64_t deadline) { shared_->deadline->extend(deadline); }

// Hands out shared ownership of the same object, so an extension made through it also moves the
// deadline that read and write check here.
std::shared_ptr<network::SessionDeadline> RelayStream::deadline() const { return shared_->deadline; }

// Serves bytes from one queued item at a time and never joins two. With a 10-byte item and a
// 4-byte span, three calls return 4, 4 and 2; the next one waits for another item.
std::size_t RelayStream::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    check_deadline();
    if (position_ >= buffer_.size()) {
        detail::Item item;
        bool closed = false;
        {
            std::unique_lock lock(shared_->mutex);
            shared_->readable.wait(lock, [&] { return !shared_->reads.empty() || shared_->ended; });
            // Items queued before the link ended are still delivered; the end shows as 0 only once
            // the queue is empty.
            if (shared_->reads.empty()) {
                closed = true;
            } else {
                item = std::move(shared_->reads.front());
                shared_->reads.pop_front();
                // Credit grows when the item leaves the queue, not when the caller has copied its
                // bytes. The mark below follows after the lock is released.
                shared_->credit_due += item.bytes.size();
                detail::keep(shared_->spare_reads, std::move(buffer_));
            }
        }
        if (!item.bytes.empty())
            if (auto node = shared_->node.lock()) node->mark(shared_);
        check_deadline();
        if (closed) return 0;
        if (item.error) failed(*item.error);
        buffer_ = std::move(item.bytes);
        position_ = 0;
    }
    const std::size_t n = std::min(out.size(), buffer_.size() - position_);
    std::memcpy(out.data(), buffer_.data() + position_, n);
    position_ += n;
    return n;
}

std::size_t RelayStream::write(std::span<const std::uint8_t> bytes) {
    check_deadline();
    const auto room = [&] { return shared_->writes.size() < STREAM_QUEUE || shared_->ended; };
    std::vector<std::uint8_t> item;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->writable.wait(lock, room);
        if (shared_->ended) failed("relayed session closed");
        if (!shared_->spare_writes.empty()) {
            item = std::move(shared_->spare_writes.back());
            shared_->spare_writes.pop_back();
        }
    }
    // Copied without the lock, which the loop takes for every frame.
    item.assign(bytes.begin(), bytes.end());
    {
        std::unique_lock lock(shared_->mutex);
        // The lock was given up during the copy, so another writer may have filled the queue or
        // the link may have ended; both conditions are tested again before the push.
        shared_->writable.wait(lock, room);
        if (shared_->ended) failed("relayed session closed");
        shared_->writes.push_back(std::move(item));
    }
    if (auto node = shared_->node.lock()) node->mark(shared_);
    check_deadline();
    return bytes.size();
}

}  // namespace kelvorn::relay_route
