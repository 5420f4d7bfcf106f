#pragma once
// The contacts an imported log file brings, as the import and log-cache
// benchmarks write them: varied bands and modes, extra fields, and for many of
// them confirmation fields, which the batch writer turns into confirmation
// events of their own. The same contacts in every run.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "model/model.hpp"

namespace kelvorn::bench {

struct Band {
    const char* name;
    std::uint64_t base_hz;
};
constexpr Band BANDS[] = {{"160m", 1'840'000},  {"80m", 3'573'000},  {"40m", 7'074'000},
                          {"30m", 10'136'000}, {"20m", 14'074'000}, {"17m", 18'100'000},
                          {"15m", 21'074'000}, {"12m", 24'915'000}, {"10m", 28'074'000}};
constexpr const char* MODES[] = {"FT8", "CW", "SSB", "RTTY"};

inline std::string two(std::size_t v) { return std::string(1, static_cast<char>('0' + v / 10 % 10)) + char('0' + v % 10); }

inline model::Qso imported_contact(std::size_t i) {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = std::string(i % 3 == 0 ? "DL" : i % 3 == 1 ? "G" : "OK") + std::to_string(1 + i % 9) +
             std::string(1, static_cast<char>('A' + i % 26)) + std::string(1, static_cast<char>('A' + i / 26 % 26)) +
             std::string(1, static_cast<char>('A' + i / 676 % 26));
    q.operator_ = "SP1ABC";
    // A minute apart, over about ten weeks.
    const std::size_t minute = i;
    q.start_utc = "2024-" + two(1 + minute / 43'200 % 12) + "-" + two(1 + minute / 1440 % 28) + "T" +
                  two(minute / 60 % 24) + ":" + two(minute % 60) + ":00Z";
    const Band& band = BANDS[i % std::size(BANDS)];
    q.band = band.name;
    q.mode = MODES[i / 7 % std::size(MODES)];
    q.frequency_hz = band.base_hz + i % 2000;
    const bool digital = q.mode == "FT8" || q.mode == "RTTY";
    q.rst_sent = digital ? "-10" : "59";
    q.rst_rcvd = digital ? "-12" : "57";
    q.gridsquare = std::string("JO") + char('0' + i % 10) + char('0' + i / 10 % 10);
    q.my_gridsquare = "JO62";
    if (i % 5 == 0) q.comment = "imported from the old logbook, contact " + std::to_string(i);
    q.fields["NAME"] = "Operator " + std::to_string(i % 997);
    q.fields["QTH"] = "Town " + std::to_string(i % 311);
    q.fields["TX_PWR"] = "100";
    // Confirmation fields, as a logbook that has been in use for a while holds them.
    if (i % 2 == 0) {
        q.fields["LOTW_QSL_SENT"] = "Y";
        q.fields["LOTW_QSLSDATE"] = "20240601";
    }
    if (i % 4 == 0) {
        q.fields["LOTW_QSL_RCVD"] = "Y";
        q.fields["LOTW_QSLRDATE"] = "20240615";
    }
    if (i % 10 == 0) {
        q.fields["QSL_RCVD"] = "Y";
        q.fields["QSLRDATE"] = "20240701";
    }
    return q;
}

}  // namespace kelvorn::bench
