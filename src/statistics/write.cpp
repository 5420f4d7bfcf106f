/*
 * Streams finished statistics out as JSON. Statistics::write opens the outermost object and passes
 * the same writer on to its nested records, so each write must leave one complete value behind and
 * close what it opened before it returns. Members come out in the order of the calls, and no
 * figure is computed or checked on the way.
 */
#include "statistics/statistics.hpp"

#include "json/records_member.hpp"

namespace kelvorn::statistics {

namespace {

void number(json::Writer& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.u64(value);
}

}  // namespace

// Anything other than confirmed reads as "worked", so a further enumerator would also come out as
// worked until it is handled here.
std::string_view to_string(Slot slot) noexcept { return slot == Slot::confirmed ? "confirmed" : "worked"; }

void YearCount::write(json::Writer& w) const {
    w.begin_object();
    w.key("year");
    w.i64(year);
    number(w, "count", count);
    w.end_object();
}

void BandRow::write(json::Writer& w) const {
    w.begin_object();
    w.member("band", band);
    number(w, "cw", cw);
    number(w, "phone", phone);
    number(w, "data", data);
    number(w, "total", total);
    number(w, "today", today);
    w.end_object();
}

void ModeRow::write(json::Writer& w) const {
    w.begin_object();
    w.member("mode", mode);
    number(w, "total", total);
    number(w, "today", today);
    w.end_object();
}

void Odx::write(json::Writer& w) const {
    w.begin_object();
    number(w, "km", km);
    w.member("call", call);
    w.member("gridsquare", gridsquare);
    w.member("start_utc", start_utc);
    w.end_object();
}

void VhfRow::write(json::Writer& w) const {
    w.begin_object();
    w.member("band", band);
    number(w, "squares", squares);
    // Without an odx the key is left out altogether rather than written as null.
    if (odx) {
        w.key("odx");
        odx->write(w);
    }
    w.end_object();
}

void Confirmations::write(json::Writer& w) const {
    w.begin_object();
    number(w, "confirmed", confirmed);
    number(w, "card", card);
    number(w, "lotw", lotw);
    number(w, "eqsl", eqsl);
    number(w, "qrz", qrz);
    number(w, "file", file);
    number(w, "cards_sent", cards_sent);
    number(w, "cards_awaited", cards_awaited);
    w.end_object();
}

void Statistics::write(json::Writer& w) const {
    w.begin_object();
    number(w, "qsos", qsos);
    number(w, "calls", calls);
    number(w, "squares", squares);
    number(w, "years_on_air", years_on_air);
    json::write_records(w, "years", years);
    json::write_records(w, "bands", bands);
    number(w, "today", today);
    json::write_records(w, "modes", modes);
    w.key("dxcc");
    w.begin_object();
    // Nested objects, entity then band then the slot's text, in the containers' own order. An
    // entity without slots still gets its key, with an empty object.
    for (const auto& [entity, slots] : dxcc) {
        w.key(entity);
        w.begin_object();
        for (const auto& [band, slot] : slots) w.member(band, to_string(slot));
        w.end_object();
    }
    w.end_object();
    json::write_records(w, "vhf", vhf);
    w.key("confirmations");
    confirmations.write(w);
    w.end_object();
}

}  // namespace kelvorn::statistics
