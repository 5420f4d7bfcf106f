/*
 * Parks calls of one chosen command until a release that is permanent. The count and the released
 * flag share one mutex, and one condition variable carries both arrivals to wait_waiting and the
 * release to wait_if.
 */
#include "shell/hold.hpp"

namespace kelvorn::desktop {

std::optional<std::string> held_command(const char* hold, bool automation) {
    if (!automation || !hold || !*hold) return std::nullopt;
    return std::string(hold);
}

CommandHold::CommandHold(std::string command, std::function<void(std::string_view)> waiting)
    : command_(std::move(command)), on_waiting_(std::move(waiting)) {}

void CommandHold::wait_if(std::string_view command) {
    if (command != command_) return;
    std::unique_lock lock(mutex_);
    if (released_) return;
    ++waiting_;
    changed_.notify_all();
    // Runs with mutex_ held, so the callback must not call release() or waiting() on this object:
    // it would lock the same mutex again.
    if (on_waiting_) on_waiting_(command);
    changed_.wait(lock, [&] { return released_; });
    --waiting_;
    changed_.notify_all();
}

void CommandHold::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

std::size_t CommandHold::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

bool CommandHold::wait_waiting(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return waiting_ >= count; });
}

}  // namespace kelvorn::desktop
