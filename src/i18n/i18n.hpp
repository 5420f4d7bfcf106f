#pragma once
// The process-wide language of user-facing messages. Polish until the front end
// says otherwise; nothing stores the choice. A message is built in the language
// that holds at the moment it is made and keeps it afterwards.
#include <cerrno>
#include <cstring>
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

// The system's text of an error code in the current language: the codes a
// user meets when a port, a folder or the network fails, in Polish from the
// table below; the others, and every code in English, as the C library says
// them (which is English in the program's locale), so that a Polish sentence
// is not followed by an English cause.
inline std::string system_text(int error) {
    if (!english()) {
        switch (error) {
            case EADDRINUSE: return "adres jest już w użyciu";
            case EADDRNOTAVAIL: return "tego adresu nie ma na tym komputerze";
            case EACCES:
            case EPERM: return "brak uprawnień";
            case ENOENT: return "nie ma takiego pliku ani katalogu";
            case ENOSPC: return "brak miejsca na dysku";
            case EROFS: return "system plików jest tylko do odczytu";
            case ENETUNREACH: return "sieć jest nieosiągalna";
            case EHOSTUNREACH: return "nie ma trasy do komputera";
            case ECONNREFUSED: return "połączenie odrzucone";
            case ECONNRESET: return "połączenie zerwane przez drugą stronę";
            case ETIMEDOUT: return "upłynął czas połączenia";
            default: break;
        }
    }
    char buf[256];
    return ::strerror_r(error, buf, sizeof buf);
}

}  // namespace kelvorn::i18n
