/*
 * Repeats a callable on its own thread until stopped, then joins that thread, or detaches it when
 * destroyed from within.
 */
#include "desktop/worker.hpp"

namespace kelvorn::desktop {

LoopWorker::LoopWorker(Slice slice)
    : thread_([slice = std::move(slice)](std::stop_token stop) {
          while (!stop.stop_requested()) slice(stop);
      }) {}

LoopWorker::~LoopWorker() {
    if (on_own_thread())
        release();
    else
        stop();
}

void LoopWorker::stop() noexcept {
    thread_.request_stop();
    // False after an earlier stop, so the destructor's call does not join twice.
    if (thread_.joinable()) thread_.join();
}

bool LoopWorker::on_own_thread() const noexcept { return thread_.get_id() == std::this_thread::get_id(); }

void LoopWorker::release() noexcept {
    thread_.request_stop();
    if (thread_.joinable()) thread_.detach();
}

}  // namespace kelvorn::desktop
