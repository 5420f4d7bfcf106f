#pragma once
// A test switch of the window's suite: KELVORN_TEST_HOLD names a command whose
// calls wait on their worker, with their gate taken, until released, so a test
// can close the window while a command blocks a worker. The window honours it
// only together with KELVORN_TEST_AUTOMATION, and nothing in the window ever
// releases it: the program then ends with the worker still waiting, as it
// would with a command stuck on a slow device or host.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvorn::desktop {

// The command to hold, from the variable's value: none when the variable is
// unset or empty, or when the automation switch is off.
std::optional<std::string> held_command(const char* hold, bool automation);

class CommandHold {
public:
    // `waiting` is told each time a call of the command starts to wait.
    explicit CommandHold(std::string command, std::function<void(std::string_view)> waiting = {});

    // Waits while the hold stands when `command` is the held one.
    void wait_if(std::string_view command);
    // Lets every waiting call, and every later one, go on.
    void release();
    // Calls waiting now.
    std::size_t waiting() const;
    // Waits until `count` calls wait, at most `bound`; true when they do.
    bool wait_waiting(std::size_t count, std::chrono::milliseconds bound) const;

private:
    std::string command_;
    std::function<void(std::string_view)> on_waiting_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t waiting_ = 0;
    bool released_ = false;
};

}  // namespace kelvorn::desktop
