#pragma once
// The heap of the whole program, counted while armed: the global new and
// delete are replaced here, so this header is included by exactly one file of
// a program (the network suite's hostile shapes, bench_peer_wire).
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kelvorn::heap_peak {
inline std::atomic<bool> armed{false};
inline std::atomic<long long> current{0}, peak{0};

inline void count(void* p, bool add) {
    if (!p || !armed.load(std::memory_order_relaxed)) return;
    const long long n = static_cast<long long>(malloc_usable_size(p));
    const long long now = add ? current.fetch_add(n) + n : current.fetch_sub(n) - n;
    long long seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

// The peak of the heap while `run` runs, above where it started.
template <class F>
long long peak_of(F&& run) {
    current = 0;
    peak = 0;
    armed = true;
    run();
    armed = false;
    return peak.load();
}
}  // namespace kelvorn::heap_peak

// The replacements pair malloc with free themselves; GCC, seeing new inlined
// beside free, warns of a mismatch that is none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    kelvorn::heap_peak::count(p, true);
    return p;
}
void operator delete(void* p) noexcept {
    kelvorn::heap_peak::count(p, false);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    kelvorn::heap_peak::count(p, false);
    std::free(p);
}
// Every form that pairs with the two above is replaced too: a sanitizer's own
// form of one of them would allocate by its new and be freed here.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    void* p = std::malloc(n ? n : 1);
    kelvorn::heap_peak::count(p, true);
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
