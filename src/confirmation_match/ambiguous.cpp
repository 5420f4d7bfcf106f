/*
 * Builds the row a user sees for a doubtful record from the record and its contacts, and writes
 * such rows, their candidates and unpaired records as JSON objects.
 */
#include "confirmation_match/confirmation_match.hpp"
#include "json/uuid.hpp"

namespace kelvorn::confirmation_match {

void Candidate::write(json::Writer& w) const {
    w.begin_object();
    w.key("id");
    json::write_uuid(w, id);
    w.member("call", call);
    w.member("start_utc", start_utc);
    w.member("band", band);
    w.member("mode", mode);
    w.end_object();
}

void UnpairedRecord::write(json::Writer& w) const {
    w.begin_object();
    w.member("station", station);
    w.member("call", call);
    w.member("start_utc", start_utc);
    w.member("band", band);
    w.member("mode", mode);
    w.end_object();
}

void Ambiguous::write(json::Writer& w) const {
    w.begin_object();
    w.member("station", station);
    w.member("call", call);
    w.member("start_utc", start_utc);
    w.member("band", band);
    w.member("mode", mode);
    w.key("candidates");
    w.begin_array();
    for (const Candidate& c : candidates) c.write(w);
    w.end_array();
    w.key("candidates_total");
    // The total comes from the caller and is not compared with the array: 14 contacts cut to 10
    // give ten entries and a total of 14.
    w.u64(candidates_total);
    w.end_object();
}

Ambiguous ambiguous(const model::Qso& record, std::span<const std::pair<base::Uuid, model::Qso>> candidates,
                    std::uint64_t total) {
    // The braces fill the members in declaration order, so reordering the texts in Ambiguous would
    // swap values without a compile error. The same holds for Candidate below.
    Ambiguous out{record.station_callsign, record.call, record.start_utc, record.band, record.mode, {}, total};
    out.candidates.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        const model::Qso& q = candidate.second;
        out.candidates.push_back({candidate.first, q.call, q.start_utc, q.band, q.mode});
    }
    return out;
}

}  // namespace kelvorn::confirmation_match
