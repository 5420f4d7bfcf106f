#pragma once
// Holds the first caller that reaches a pause point until the test releases
// it; later callers pass straight through. For races a test sets up on purpose.
#include <condition_variable>
#include <mutex>

namespace kelvorn::test_support {

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false, released = false;
    int passes = 0;
    void pause() {
        std::unique_lock lock(m);
        if (passes++ > 0) return;
        arrived = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    void wait_arrival() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return arrived; });
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

}  // namespace kelvorn::test_support
