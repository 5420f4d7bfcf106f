#pragma once
// Names the calling thread, as `ps -L` and debuggers show it.
#include <pthread.h>

namespace kelvorn::base {

// Linux keeps 15 bytes of a thread name; a failure to name one is no failure.
inline void name_thread(const char* name) noexcept { (void)::pthread_setname_np(::pthread_self(), name); }

}  // namespace kelvorn::base
