/*
 * Turns a 64-bit seed into pseudo-random texts, call signs, times and whole contacts. Each draw
 * goes through `next`, which advances the one shared `state_`, so a result depends on the seed and
 * on how many draws came before it. `qso` builds on the smaller methods and either keeps a
 * realistic value or swaps it for a stress text. Adding, dropping or reordering a draw therefore
 * changes what follows for a given seed.
 */
#pragma once
// Deterministic varied contacts for round trips, fuzz seeds and benchmarks. The
// generator is our own (splitmix64), so the same seed gives the same contacts with
// any standard library.
#include <cstdint>
#include <cstdio>
#include <string>

#include "model/model.hpp"

namespace kelvorn::model::testing {

class Generator {
public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Takes the remainder, so the result is 0 to n - 1 and `n` must not be zero.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // With 0 it is never true, with 100 or more always; either way one draw is spent.
    bool chance(unsigned percent) { return below(100) < percent; }

    // Text drawn from fragments that stress the writers: every escape, control
    // characters, DEL, two-, three- and four-byte characters, U+2028, a BOM.
    std::string text(std::size_t max_fragments) {
        static const char* const fragments[] = {
            "A", "z", "0", "/", "-", " ", "SP", "DL", "JO91", "\"", "\\", "\b", "\f", "\n", "\r", "\t",
            "\x01", "\x1f", "\x7f", "ż", "Ł", "ś", "日本", "📡", "\xe2\x80\xa8", "\xef\xbb\xbf", "{", "}", "[",
            ",", ":", "\\u0000", "null", "</", "é",
        };
        constexpr std::size_t count = sizeof(fragments) / sizeof(fragments[0]);
        std::string s;
        // The added one makes the maximum reachable: text(6) joins 0 to 6 pieces.
        std::size_t n = below(max_fragments + 1);
        for (std::size_t i = 0; i < n; ++i) {
            // A NUL can't come from the table, because appending a C string stops at it.
            if (below(8) == 0) s.push_back('\0');
            else s += fragments[below(count)];
        }
        return s;
    }

    std::string call() {
        static const char* const prefixes[] = {"SP", "DL", "G", "K", "JA", "VK", "PY", "OH", "EA", "F"};
        std::string c = prefixes[below(10)];
        c += std::to_string(below(10));
        for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) c.push_back(static_cast<char>('A' + below(26)));
        if (chance(10)) c += "/P";
        return c;
    }

    std::string time() {
        char buf[32];
        // Days stop at 28, so the date exists in any month.
        std::snprintf(buf, sizeof buf, "20%02u-%02u-%02uT%02u:%02u:%02uZ", unsigned(below(30)), unsigned(1 + below(12)),
                      unsigned(1 + below(28)), unsigned(below(24)), unsigned(below(60)), unsigned(below(60)));
        return buf;
    }

    // A contact whose fields are anything the reader takes, with `wild` percent of
    // its texts drawn from `text` instead of realistic values.
    Qso qso(unsigned wild) {
        static const char* const bands[] = {"160m", "80m", "40m", "30m", "20m", "17m", "15m", "10m", "6m", "2m"};
        static const char* const modes[] = {"SSB", "CW", "FT8", "MFSK", "RTTY", "FM"};
        // `real` is made before `chance` is asked, so a replaced value still uses up its draws.
        auto pick = [&](std::string real) { return chance(wild) ? text(6) : real; };
        Qso q;
        q.station_callsign = pick(call());
        q.call = pick(call());
        q.operator_ = pick(q.station_callsign);
        q.start_utc = pick(time());
        // An empty text is a present end, unlike the field left untouched.
        if (chance(50)) q.end_utc = chance(10) ? std::string() : pick(time());
        q.band = pick(bands[below(10)]);
        q.mode = pick(modes[below(6)]);
        if (chance(30)) q.submode = pick("FT4");
        switch (below(6)) {
            case 0: break;
            case 1: q.frequency_hz = 0; break;
            case 2: q.frequency_hz = UINT64_MAX; break;
            case 3: q.frequency_hz = next(); break;
            // Two of the six outcomes land here, giving 1,800,000 to 149,799,999.
            default: q.frequency_hz = 1'800'000 + below(148'000'000); break;
        }
        if (chance(60)) q.rst_sent = pick(std::to_string(51 + below(9)));
        if (chance(60)) q.rst_rcvd = pick(std::to_string(51 + below(9)));
        if (chance(40)) q.gridsquare = pick("JO62qm");
        if (chance(40)) q.my_gridsquare = pick("KO02");
        for (std::size_t i = 0, n = below(5); i < n; ++i)
            q.references.push_back({pick("POTA"), pick("SP-" + std::to_string(1000 + below(9000))),
                                    chance(50) ? Side::local : Side::remote});
        if (chance(50)) q.comment = text(12);
        // The value is drawn before the key. A text key that repeats overwrites the earlier value,
        // so there can be fewer than `n` fields.
        for (std::size_t i = 0, n = below(6); i < n; ++i) q.fields[chance(30) ? text(4) : "APP_X_" + std::to_string(i)] = text(5);
        return q;
    }

private:
    std::uint64_t state_;
};

}  // namespace kelvorn::model::testing
