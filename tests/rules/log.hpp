/*
 * Builds contacts and wraps them as views with predictable ids, so a test can state its log in a
 * few lines. A contact goes through view_of, which turns it into a put change and stores that as
 * the view's single variant; other changes can be passed directly.
 */
#pragma once
// Small logs built in memory: contacts, and the views the evaluation reads.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "model/view.hpp"

namespace kelvorn::rules::testing_support {

inline model::Qso contact(std::string call, std::string start = "2024-05-01T12:00:00Z", std::string band = "20m",
                          std::string mode = "CW", std::map<std::string, std::string> fields = {}) {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.operator_ = "SP1ABC";
    q.call = std::move(call);
    q.start_utc = std::move(start);
    q.band = std::move(band);
    q.mode = std::move(mode);
    q.fields = std::move(fields);
    return q;
}

// The id numbered n: ids order as their numbers do.
inline base::Uuid nth_id(unsigned n) {
    // Zero padding to twelve digits makes text order match number order: 7 ends in 000000000007,
    // before 10. The text takes 36 characters plus the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", n);
    return base::Uuid::parse(text);
}

inline model::QsoView view_of(unsigned n, model::Change change) {
    model::QsoView v;
    v.id = nth_id(n);
    // Every view shares the variant id numbered 9999, so a view numbered 9999 would have the same
    // id as its variant.
    v.variants.push_back(model::Variant{std::string(64, 'a'), nth_id(9999), std::move(change)});
    return v;
}

inline model::QsoView view_of(unsigned n, model::Qso q) { return view_of(n, model::Change::put(std::move(q))); }

// A contact with `count` distinct squares in VUCC_GRIDS.
inline model::Qso many_squares(std::size_t count) {
    std::string grids;
    for (std::size_t i = 0; i < count; ++i) {
        char square[8];
        // Digits change fastest, then the first letter, then the second: 0 is AA00, 100 is BA00,
        // 1800 is AB00. Squares stay distinct up to a count of 32400 (18 * 18 * 100), then repeat.
        std::snprintf(square, sizeof square, "%c%c%02zu", static_cast<char>('A' + i / 100 % 18),
                      static_cast<char>('A' + i / 1800 % 18), i % 100);
        if (!grids.empty()) grids += ',';
        grids += square;
    }
    return contact("SP2XYZ", "2024-05-01T12:00:00Z", "2m", "FT8", {{"VUCC_GRIDS", grids}});
}

}  // namespace kelvorn::rules::testing_support
