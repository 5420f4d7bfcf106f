#include "projection/parallel_map.hpp"

#include <sched.h>

#include <cerrno>
#include "base/error.hpp"

namespace kelvorn::projection {

std::size_t usable_threads() noexcept {
    // A fixed cpu_set_t holds 1024 CPUs; ask with a growing dynamic set so a
    // larger machine is still counted instead of reported as unknown.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return 1;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
        if (errno != EINVAL) return 1;
    }
    return 1;
}

namespace detail {

Error error_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return kelvorn::fault("the mapped function failed without a message");
    }
}

}  // namespace detail

}  // namespace kelvorn::projection
