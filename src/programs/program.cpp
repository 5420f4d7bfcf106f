/*
 * Converts a program to and from its JSON record and finds one in a list. Reading goes through a
 * field table whose positions are the indexes the reading callback switches on, so table and
 * switch must change together. Writing uses the same field names.
 */
#include "programs/program.hpp"

#include <array>

#include "json/record.hpp"

namespace kelvorn::programs {

namespace {

constexpr std::array<json::FieldRule, 5> PROGRAM_FIELDS{{
    {"digest", true, false},
    {"rules", true, false},
    {"station_callsign", true, false},
    {"signed", false, true},
    {"active", false, true},
}};
constexpr json::RecordShape PROGRAM_SHAPE{"struct Program", PROGRAM_FIELDS, true, true};

}  // namespace

Program Program::read(json::Input& in) {
    Program p;
    json::read_record(in, PROGRAM_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(p.digest, "a string"); break;
            case 1: p.rules = rules::RulePack::read(in); break;
            case 2: in.read_string(p.station_callsign, "a string"); break;
            case 3: p.signed_pack = SignedPack::read_optional(in); break;
            // Index 4, "active"; when the field is absent this is not reached and the member keeps
            // its initial false.
            default: p.active = in.read_bool(); break;
        }
    });
    return p;
}

void Program::write(json::Writer& w) const {
    w.begin_object();
    w.member("digest", digest);
    w.key("rules");
    rules.write(w);
    w.member("station_callsign", station_callsign);
    w.key("signed");
    if (signed_pack)
        signed_pack->write(w);
    else
        w.null();
    w.key("active");
    w.boolean(active);
    w.end_object();
}

// The pointer leads into the caller's vector and lasts only while that element stays in place.
const Program* find(const std::vector<Program>& programs, std::string_view digest, std::string_view station) {
    for (const Program& p : programs)
        if (p.digest == digest && p.station_callsign == station) return &p;
    return nullptr;
}

}  // namespace kelvorn::programs
