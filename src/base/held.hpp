#pragma once
// A value shared between its owner and the background threads that write or
// read it (a poller's status, a supervisor's state), behind one mutex.
//
// Copies of a Held are handles to one value: the facade keeps a Held as a
// member, and a worker thread gets `handle()` (a copy), so the thread never
// holds the facade itself. The lock is taken only to copy, replace or change
// the value in place; nothing that can block runs under it, and no other lock
// is taken while it is held.
#include <memory>
#include <mutex>
#include <utility>

namespace kelvorn::base {

template <class T>
class Held {
public:
    Held() : state_(std::make_shared<State>()) {}
    explicit Held(T value) : state_(std::make_shared<State>()) { state_->value = std::move(value); }

    // Another handle to the same value.
    Held handle() const { return *this; }

    T copy() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    void set(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
    }
    // Back to the idle value, T{}.
    void reset() { set(T{}); }
    // Reads, changes and writes back in one step under the lock, so two writers
    // never lose each other's change; answers what `change` answers. `change`
    // must not block, throw or touch another Held.
    template <class F>
    decltype(auto) update(F&& change) {
        std::lock_guard lock(state_->mutex);
        return std::forward<F>(change)(state_->value);
    }

    // Whether two handles name one value.
    bool same(const Held& other) const noexcept { return state_ == other.state_; }

private:
    struct State {
        std::mutex mutex;
        T value{};
    };
    std::shared_ptr<State> state_;
};

}  // namespace kelvorn::base
