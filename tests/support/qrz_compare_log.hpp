#pragma once
// A local log and a QRZ logbook of one station that differ the way real ones
// do, entry by entry from one fixed sequence: 90% exact twins, 3% shifted 1 to
// 14 minutes at QRZ, 2% logged with "/P" here, 3% only at QRZ, 2% only here,
// 30% of the QRZ records confirmed. Shared by the comparison's suites and its
// benchmark; it needs nothing of the program beyond the contact record.
#include <cstdint>
#include <optional>
#include <string>

#include "model/model.hpp"
#include "fake_qrz_log.hpp"

namespace kelvorn::test {

enum class QrzKind { twin, shifted, portable, only_there, only_here };

struct QrzEntry {
    QrzKind kind;
    std::optional<model::Qso> here;
    std::optional<FakeQrzLog::Record> there;
};

inline std::uint64_t qrz_mix(std::uint64_t i, std::uint64_t salt) {
    std::uint64_t x = i * 0x9E3779B97F4A7C15ULL + salt * 0xBF58476D1CE4E5B9ULL + 1;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Entry `i`: a distinct call, 7 minutes after entry i-1 from 2020-01-01.
inline QrzEntry qrz_entry(std::uint64_t i, const std::string& station = "SP1ABC") {
    static const char* const PREFIXES[] = {"DL", "K", "EA", "F", "G", "I", "OK", "PA", "JA", "VE"};
    static const char* const BANDS[] = {"20m", "40m", "15m", "10m", "80m"};
    static const char* const MODES[] = {"FT8", "CW", "SSB", "FT8", "RTTY"};
    const std::uint64_t roll = qrz_mix(i, 1) % 100;
    const QrzKind kind = roll < 90   ? QrzKind::twin
                         : roll < 93 ? QrzKind::shifted
                         : roll < 95 ? QrzKind::portable
                         : roll < 98 ? QrzKind::only_there
                                     : QrzKind::only_here;
    const std::string call = std::string(PREFIXES[i % 10]) + std::to_string(1 + i / 10 % 9) +
                             static_cast<char>('A' + i / 90 % 26) + static_cast<char>('A' + i / 2340 % 26) +
                             static_cast<char>('A' + i / 60840 % 26);
    const std::int64_t minute = 26'297'280 + static_cast<std::int64_t>(i) * 7;  // 2020-01-01T00:00Z
    auto start = [](std::int64_t m, bool dashed) {
        std::int64_t days = m / 1440;
        const int hh = static_cast<int>(m % 1440 / 60), mm = static_cast<int>(m % 60);
        // Civil date from days since 1970 (Howard Hinnant's algorithm).
        days += 719468;
        const std::int64_t era = days / 146097;
        const unsigned doe = static_cast<unsigned>(days - era * 146097);
        const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const unsigned mp = (5 * doy + 2) / 153;
        const unsigned d = doy - (153 * mp + 2) / 5 + 1;
        const unsigned mo = mp < 10 ? mp + 3 : mp - 9;
        const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (mo <= 2);
        char text[64];
        if (dashed)
            std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:00Z", static_cast<long long>(y), mo, d, hh, mm);
        else
            std::snprintf(text, sizeof text, "%04lld%02u%02u %02d%02d00", static_cast<long long>(y), mo, d, hh, mm);
        return std::string(text);
    };
    const std::string band = BANDS[qrz_mix(i, 2) % 5];
    const std::string mode = MODES[qrz_mix(i, 3) % 5];
    QrzEntry e{kind, std::nullopt, std::nullopt};
    if (kind != QrzKind::only_there) {
        model::Qso q;
        q.station_callsign = station;
        q.call = kind == QrzKind::portable ? call + "/P" : call;
        q.operator_ = station;
        q.start_utc = start(minute, true);
        q.band = band;
        q.mode = mode;
        e.here = std::move(q);
    }
    if (kind != QrzKind::only_here) {
        const std::int64_t at = kind == QrzKind::shifted ? minute + 1 + static_cast<std::int64_t>(qrz_mix(i, 4) % 14)
                                                          : minute;
        const std::string t = start(at, false);
        e.there = FakeQrzLog::Record{0, station, call, t.substr(0, 8), t.substr(9), band, mode, "",
                                     qrz_mix(i, 5) % 100 < 30};
    }
    return e;
}

}  // namespace kelvorn::test
