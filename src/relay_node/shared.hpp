#pragma once
// What the node's threads share with its loop: the queues of commands and
// accepted streams, the streams' own queues, and the replies that cross
// between them.
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "relay_node/relay_node.hpp"

namespace kelvorn::relay_route {

namespace detail {

// What crosses a one-shot reply: a value or an error, never an exception
// object that two threads would share.
struct Dialled {
    std::unique_ptr<RelayStream> stream;
    std::optional<Error> error;
};
struct Readiness {
    std::string address;
    std::optional<Error> error;
};

struct Command {
    EndpointAddress address;
    std::promise<Dialled> reply;
};

// What the node's threads and the loop share. Each lock guards its own part
// and none is taken while another is held.
struct Shared {
    int wake_fd = -1;
    std::shared_ptr<base::Clock> clock;

    std::mutex mutex;  // commands, dirty streams, stop, bind, known
    std::deque<Command> commands;
    bool commands_closed = false;
    std::vector<std::shared_ptr<StreamShared>> dirty;
    bool dirty_woken = false;  // the wake-up for `dirty` is written and the loop has not taken the list yet
    bool stop = false;
    bool bind_waiting = true;
    std::set<std::array<std::uint8_t, 32>> known;
    // Taken by RelayStream::authenticated on the session's thread, given back
    // by the loop when the link ends (give).
    std::mutex permits_mutex;
    std::size_t accept_permits = 0, stranger_permits = 0;
    bool take(bool member) {
        std::lock_guard lock(permits_mutex);
        if (accept_permits >= ACCEPT_PERMITS || (!member && stranger_permits >= STRANGER_PERMITS)) return false;
        ++accept_permits;
        if (!member) ++stranger_permits;
        return true;
    }
    void give(bool member) {
        std::lock_guard lock(permits_mutex);
        --accept_permits;
        if (!member) --stranger_permits;
    }

    std::mutex inbox_turn;  // held across the wait in accept
    std::mutex inbox_mutex;
    std::condition_variable inbox_cv;
    std::deque<std::unique_ptr<RelayStream>> inbox;
    bool inbox_closed = false;

    ~Shared() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    void mark(std::shared_ptr<StreamShared> s) {
        {
            std::lock_guard lock(mutex);
            if (stop) return;
            dirty.push_back(std::move(s));
            // The loop takes the whole list at once: one wake-up serves all.
            if (dirty_woken) return;
            dirty_woken = true;
        }
        wake();
    }
};

struct Item {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> error;
};

using Buffers = std::vector<std::vector<std::uint8_t>>;
// As many as a queue holds: a stream that fills its queue again after
// draining it then takes no fresh memory either.
inline constexpr std::size_t SPARES = STREAM_QUEUE;

// Keeps an emptied buffer for the next write or delivery, so a busy stream
// does not take fresh memory, and fresh pages, for every 64 KiB; a buffer of
// an unusually large write is let go.
inline void keep(Buffers& spare, std::vector<std::uint8_t>&& bytes) {
    if (bytes.capacity() == 0 || bytes.capacity() > 2 * CHUNK || spare.size() >= SPARES) return;
    bytes.clear();
    spare.push_back(std::move(bytes));
}

// The state one stream shares with the loop's side of its link.
struct StreamShared {
    // Weak: a stream may outlive its endpoint, and the endpoint's list of
    // streams to look at must not keep it alive.
    std::weak_ptr<Shared> node;
    std::shared_ptr<network::SessionDeadline> deadline;
    std::mutex mutex;
    // One for each side, so that a delivery wakes no blocked writer and
    // room in the queue wakes no waiting reader.
    std::condition_variable readable, writable;
    std::deque<std::vector<std::uint8_t>> writes;
    std::deque<Item> reads;
    Buffers spare_writes;  // sent, for the writer to fill again
    Buffers spare_reads;   // read, for the loop to deliver into again
    bool dropped = false;  // the RelayStream is gone: both queues closed on its side
    bool ended = false;    // the link's task has ended
    std::uint64_t credit_due = 0;
    // The stream holds one of the node's accept permits, a member's or a
    // stranger's (set once, under the lock, and only before `ended`).
    bool authenticated = false, member = false;
    std::string source;  // set before the stream is handed out, then only read
};

}  // namespace detail

using detail::Shared;
using detail::StreamShared;

}  // namespace kelvorn::relay_route
