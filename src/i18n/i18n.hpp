#pragma once
// The process-wide language of user-facing messages. Polish until the front end
// says otherwise; nothing stores the choice. A message is built in the language
// that holds at the moment it is made and keeps it afterwards.
#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace kelvorn::i18n {

// False: Polish, true: English. Relaxed ordering is enough: no message depends on
// seeing a change at a precise moment.
inline std::atomic<bool> ENGLISH{false};

inline void set_english(bool english) { ENGLISH.store(english, std::memory_order_relaxed); }
inline bool english() { return ENGLISH.load(std::memory_order_relaxed); }

// The text in the current language, copied at this moment.
inline std::string text(std::string_view pl, std::string_view en) {
    return std::string(english() ? en : pl);
}

// A template with placeholders, filled in the current language. Both templates
// hold the same placeholders.
template <class... Args>
std::string format(std::string_view pl, std::string_view en, Args&&... args) {
    return fmt::format(fmt::runtime(english() ? en : pl), std::forward<Args>(args)...);
}

}  // namespace kelvorn::i18n
