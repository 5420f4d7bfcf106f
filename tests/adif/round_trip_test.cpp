// Writer and reader held against each other: contacts made at random from a
// fixed seed come back from export_for and parse as they went in, apart from
// the losses the writer documents (an empty operator comes back as the station
// call, a mode's letter case, stored SIG extras of a side written as a pair).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "adif/adif.hpp"
#include "model/validate.hpp"

namespace {

namespace adif = kelvorn::adif;
using kelvorn::model::Qso;
using kelvorn::model::Reference;
using kelvorn::model::Side;

class Maker {
public:
    explicit Maker(unsigned seed) : rng_(seed) {}

    Qso contact(int n) {
        Qso q;
        q.station_callsign = pick({"SP5XYZ", "SP5XYZ/P", "DL1ABC", "9A1A"});
        q.call = "DX" + std::to_string(n) + "AB";
        q.operator_ = chance(4) ? "" : pick({"SP5OP", "SP5XYZ", "SQ9Z"});
        q.start_utc = "2024-0" + std::to_string(1 + n % 9) + "-1" + std::to_string(n % 10) + "T1" +
                      std::to_string(n % 10) + ":3" + std::to_string(n % 7) + ":0" + std::to_string(n % 10) + "Z";
        if (chance(3)) q.end_utc = q.start_utc.substr(0, 17) + "59Z";
        q.band = pick({"20m", "40m", "2m", "70cm", "160m"});
        q.mode = pick({"CW", "SSB", "ft8", "FM", "rtty"});
        if (q.mode == "SSB" && chance(2)) q.submode = "USB";
        if (chance(2)) q.frequency_hz = 1'000'000 + static_cast<std::uint64_t>(rng_() % 400'000'000);
        q.rst_sent = pick({"", "59", "599", "-10"});
        q.rst_rcvd = pick({"", "57", "579", "+05"});
        q.gridsquare = pick({"", "JO82kg", "KO02", "FN31pr12"});
        q.my_gridsquare = pick({"", "JO91ab", "IO81"});
        q.comment = pick({"", "tnx <73>", "line 1\nline 2", "Zażółć gęślą jaźń", "a<b>c\r\nd", "Łódź <EOR>"});
        references(q);
        extras(q);
        q.references.sort();
        return q;
    }

private:
    void references(Qso& q) {
        struct Program {
            const char* program;
            const char* code;
        };
        // Codes distinct per program and side, none with a comma.
        const Program programs[] = {{"SOTA", "SP/BZ-00"}, {"POTA", "SP-000"},  {"WWFF", "KFF-"},
                                    {"IOTA", "EU-00"},    {"SPFF", "SPFF-00"}, {"WCA", "SP-0"},
                                    {"GMA", "DL/AM-"}};
        for (Side side : {Side::remote, Side::local})
            for (const Program& p : programs)
                if (chance(3)) {
                    const int count = chance(3) ? 2 : 1;
                    for (int i = 0; i < count; ++i)
                        q.references.push_back({p.program, p.code + std::to_string(10 + i), side});
                }
    }

    void extras(Qso& q) {
        if (chance(3)) q.fields["APP_KELVORN_ACTIVITY_ID"] = "67e55044-10b1-426f-9247-bb680e5fe0c8";
        if (chance(3)) q.fields["APP_KELVORN_ACTIVITY_NAME"] = "Park ŁÓDŹ";
        if (chance(3)) q.fields["APP_KELVORN_GRIDSQUARE_GIVEN"] = "JO8";
        if (chance(3)) q.fields["NOTES"] = "first\nsecond <line>\tend";
        if (chance(3)) q.fields["CONTEST_ID"] = "CQ-WW-CW";
        if (chance(4)) q.fields["QSL_RCVD"] = "Y";
        // Stored SIG extras as the reader makes them: a program without
        // information, or information without a program.
        if (chance(4)) q.fields["SIG"] = "BOTA";
        if (chance(4)) q.fields["MY_SIG_INFO"] = "x, y";
    }

    bool chance(unsigned in) { return rng_() % in == 0; }
    std::string pick(std::initializer_list<const char*> options) {
        return *(options.begin() + rng_() % options.size());
    }

    std::mt19937 rng_;
};

// What parse gives back for `q`, by the writer's table of losses.
Qso expected(Qso q) {
    if (q.operator_.empty()) q.operator_ = q.station_callsign;
    for (char& c : q.mode)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (Side side : {Side::remote, Side::local}) {
        if (std::holds_alternative<std::monostate>(adif::sig_pair(q, side, std::nullopt))) continue;
        const bool local = side == Side::local;
        q.fields.erase(local ? "MY_SIG" : "SIG");
        q.fields.erase(local ? "MY_SIG_INFO" : "SIG_INFO");
    }
    return q;
}

TEST(AdifRoundTrip, SeededContactsComeBack) {
    Maker maker(20240501);
    std::vector<Qso> contacts;
    for (int i = 0; i < 400; ++i) {
        Qso q = maker.contact(i);
        ASSERT_NO_THROW(expected(q).validate()) << i;  // an empty operator is no stored form
        contacts.push_back(std::move(q));
    }
    const std::string text = adif::export_for(contacts, "20240501 120000", std::nullopt);
    const adif::Import back = adif::parse(text, "");
    ASSERT_TRUE(back.skipped.empty()) << back.skipped[0].reason;
    ASSERT_EQ(back.qsos.size(), contacts.size());
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        const Qso want = expected(contacts[i]);
        EXPECT_EQ(back.qsos[i], want) << i << "\n" << text.substr(text.find(contacts[i].call) - 8, 600);
        EXPECT_EQ(adif::duplicate_key(back.qsos[i]), adif::duplicate_key(want));
    }
    EXPECT_EQ(back.header.at("PROGRAMID"), "KELVorn");
    EXPECT_EQ(back.header.at("CREATED_TIMESTAMP"), "20240501 120000");

    // The same through the pointer form, which the commands use.
    std::vector<const Qso*> pointers;
    for (const Qso& q : contacts) pointers.push_back(&q);
    EXPECT_EQ(adif::export_for(std::span<const Qso* const>(pointers), "20240501 120000", std::nullopt), text);
}

}  // namespace
