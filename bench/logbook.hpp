#pragma once
// The logbook the log-view and log-cache benchmarks measure, written through
// the program's own writers so that every row is what a real logbook holds:
// about 300 DXCC entities (the top ten holding half the log), repeated calls
// with "/P" and prefixed forms, twenty years of start times, HF-heavy bands,
// mostly FT8, CW and SSB, locators on half the contacts, POTA and WWFF
// references on 5%, three presets, LoTW, eQSL and card fields, QRZ
// confirmations on 20%, 5% in the trash and 1% in conflict with a second device.
//
// `grow` adds the contacts [from, to) of one fixed sequence, so a benchmark can
// measure at 50,000 and then at 100,000 contacts of the same log.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "eventlog/apply.hpp"
#include "model/model.hpp"
#include "operating/operating.hpp"
#include "projection/chain.hpp"
#include "sqlite/sqlite.hpp"
#include "store/identity.hpp"
#include "store/stage.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "../tests/support/collection.hpp"
#include "../tests/support/events.hpp"
#include "imported.hpp"

namespace kelvorn::bench_logbook {

// The station the benchmarks ask the contact history about: about 0.2% of the
// log, under its bare, "/P" and "EA8/" forms, of the entity holding 20% of it.
inline constexpr std::string_view BUSY_CALL = "DL1ABC";

// A fixed, well-mixed number per contact and purpose.
inline std::uint64_t mix(std::uint64_t i, std::uint64_t salt) {
    std::uint64_t x = i * 0x9E3779B97F4A7C15ULL + salt * 0xBF58476D1CE4E5B9ULL + 1;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

struct Entity {
    int dxcc;
    const char* prefix;
};
// The ten busiest entities: Germany alone a fifth of the log, the others half of the rest of the half.
inline constexpr Entity TOP[] = {{230, "DL"}, {291, "K"},  {281, "EA"}, {227, "F"},  {223, "G"},
                                 {248, "I"},  {269, "SP"}, {503, "OK"}, {263, "PA"}, {339, "JA"}};

inline std::string two(std::uint64_t v) { return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

// The imported contact of the same number (its station, reports, extra fields
// and LoTW and card fields), given this log's mix of stations, times, bands,
// modes, locators, references, activities and eQSL.
inline model::Qso contact(std::size_t i, const std::vector<std::string>& activity_ids) {
    model::Qso q = bench::imported_contact(i);
    q.frequency_hz.reset();  // the band below is chosen anew
    q.comment.clear();
    // Entity: 20% Germany, 30% the nine others, 50% spread over 290 more.
    const std::uint64_t e = mix(i, 1) % 1000;
    int dxcc;
    std::string prefix;
    if (e < 200) {
        dxcc = 230;
        prefix = "DL";
    } else if (e < 500) {
        const Entity& t = TOP[1 + (e - 200) / 34 % 9];
        dxcc = t.dxcc;
        prefix = t.prefix;
    } else {
        dxcc = 300 + static_cast<int>(mix(i, 2) % 290);
        prefix = std::string(1, static_cast<char>('A' + dxcc % 26)) + static_cast<char>('A' + dxcc / 26 % 26);
    }
    // Calls repeat: about 30,000 stations per 100,000 contacts.
    const std::uint64_t station = mix(i, 3) % 30000;
    q.call = prefix + std::to_string(station % 10) + static_cast<char>('A' + station / 10 % 26) +
             static_cast<char>('A' + station / 260 % 26) + static_cast<char>('A' + station / 6760 % 26);
    const std::uint64_t form = mix(i, 4) % 100;
    if (form < 3) q.call += "/P";
    else if (form < 5) q.call = "EA8/" + q.call;
    if (mix(i, 5) % 500 == 0) q.call = form < 10 ? std::string(BUSY_CALL) + "/P" : form < 20 ? "EA8/" + std::string(BUSY_CALL) : std::string(BUSY_CALL);
    if (q.call.find(BUSY_CALL) != std::string::npos) dxcc = 230;
    // Most contacts carry the entity; the rest are placed by their call.
    if (mix(i, 6) % 10 != 0) q.fields["DXCC"] = std::to_string(dxcc);
    // Twenty years, 2006 to 2025.
    const std::uint64_t t = mix(i, 7);
    q.start_utc = std::to_string(2006 + t % 20) + "-" + two(1 + t / 20 % 12) + "-" + two(1 + t / 240 % 28) + "T" +
                  two(t / 6720 % 24) + ":" + two(t / 161280 % 60) + ":" + two(t / 9676800 % 60) + "Z";
    static constexpr const char* BANDS[] = {"20m", "20m", "20m", "40m", "40m", "15m", "10m", "80m",
                                            "17m", "30m", "12m", "160m", "6m", "2m", "60m", "70cm"};
    q.band = BANDS[mix(i, 8) % std::size(BANDS)];
    static constexpr const char* MODES[] = {"FT8", "FT8", "FT8", "CW", "CW", "SSB", "SSB", "FT4", "RTTY", "FM"};
    q.mode = MODES[mix(i, 9) % std::size(MODES)];
    const bool digital = q.mode == "FT8" || q.mode == "FT4" || q.mode == "RTTY";
    q.rst_sent = digital ? "-10" : "59";
    q.rst_rcvd = digital ? "-12" : "57";
    q.gridsquare.clear();
    const std::uint64_t g = mix(i, 10);
    if (g % 2 == 0)
        q.gridsquare = std::string{static_cast<char>('A' + g / 2 % 18), static_cast<char>('A' + g / 36 % 18),
                                   static_cast<char>('0' + g / 648 % 10), static_cast<char>('0' + g / 6480 % 10)} +
                       (g % 3 == 0 ? "ab" : "");
    const std::uint64_t r = mix(i, 11) % 100;
    if (r < 4) q.references.push_back({"POTA", "DE-" + std::to_string(1000 + g % 900), model::Side::remote});
    else if (r < 5) q.references.push_back({"WWFF", "DLFF-" + std::to_string(1000 + g % 900), model::Side::remote});
    if (mix(i, 12) % 5 == 0) q.comment = "nice signal, contact " + std::to_string(i);
    if (!activity_ids.empty() && mix(i, 13) % 10 < 3) {
        const std::size_t a = mix(i, 14) % activity_ids.size();
        q.fields["APP_KELVORN_ACTIVITY_ID"] = activity_ids[a];
        q.fields["APP_KELVORN_ACTIVITY_NAME"] = "Preset " + std::to_string(a);
    }
    const std::uint64_t c = mix(i, 15) % 100;
    if (c % 10 == 3) q.fields["EQSL_QSL_RCVD"] = "Y";
    if (c % 10 == 2) q.fields["QSL_SENT"] = "Y";
    return q;
}

struct Logbook {
    std::vector<std::string> activity_ids;
    std::vector<base::Uuid> ids;  // every contact, in generation order
    collection_support::KeyedDevice peer;
    std::uint64_t peer_sequence = 0;
    std::optional<std::string> peer_previous;
};

// The three presets and a second granted device for the conflicts.
inline Logbook start(store::Store& store) {
    Logbook log;
    for (int p = 0; p < 3; ++p) {
        operating::Operating op;
        op.station_callsign = "SP5XYZ";
        log.activity_ids.push_back(
            store.write_equipment_preset(std::nullopt, "Preset " + std::to_string(p), op, nullptr).to_string());
    }
    log.peer = collection_support::new_device("second radio");
    const store::Identity identity = store.identity();
    const model::Context context = store.context();
    store::insert_json(store.connection(), store::Table::grants, log.peer.device.id.to_string(),
                       collection_support::grant(context.collection, log.peer.device,
                                                 crypto::Signer::from_secret(identity.authority_secret->view())));
    return log;
}

// Adds contacts [from, to) with their trash, conflicts and QRZ confirmations.
inline void grow(store::Store& store, Logbook& log, std::size_t from, std::size_t to) {
    constexpr std::size_t BATCH = 10000;
    std::vector<base::Uuid> added;
    for (std::size_t at = from; at < to; at += BATCH) {
        std::vector<model::Qso> batch;
        for (std::size_t i = at; i < std::min(to, at + BATCH); ++i) batch.push_back(contact(i, log.activity_ids));
        for (const base::Uuid& id : store.create_contacts_with(std::move(batch), store::quiet)) added.push_back(id);
    }
    std::vector<std::pair<base::Uuid, model::Confirmation>> qrz;
    std::vector<store::Store::ContactChange> trash;
    std::vector<base::Uuid> split;
    for (std::size_t k = 0; k < added.size(); ++k) {
        const std::uint64_t roll = mix(from + k, 16) % 100;
        const base::Uuid& id = added[k];
        if (roll < 5) trash.push_back({id, store.raw_view(id).heads(), model::Change::deletion()});
        else if (roll < 6) split.push_back(id);
        else if (roll < 26) {
            model::Confirmation c;
            c.channel = "qrz_rcvd";
            c.fields = {{"APP_KELVORN_QRZ_QSL_RCVD", "Y"}};
            qrz.emplace_back(id, std::move(c));
        }
    }
    store.confirm_contacts(std::move(qrz));
    store.change_contacts_with(std::move(trash), store::quiet);
    // A correction here and another from the second device, both from the first version.
    std::vector<std::string> roots;
    std::vector<store::Store::ContactChange> mine;
    for (const base::Uuid& id : split) {
        const model::QsoView view = store.raw_view(id);
        roots.push_back(view.heads().front());
        model::Qso q = *view.qso();
        q.comment = "corrected here";
        mine.push_back({id, view.heads(), model::Change::put(std::move(q))});
    }
    std::vector<model::Qso> theirs;
    for (const auto& change : mine) {
        model::Qso q = *change.change.qso();
        q.comment = "corrected there";
        theirs.push_back(std::move(q));
    }
    store.change_contacts_with(std::move(mine), store::quiet);
    const model::Context context = store.context();
    std::vector<projection::Incoming> arriving;
    for (std::size_t k = 0; k < split.size(); ++k) {
        projection::Incoming e = collection_support::signed_incoming(
            *log.peer.signer,
            collection_support::event_body({context.collection, log.peer.device.id, ++log.peer_sequence,
                                            log.peer_previous, "2025-06-01T00:00:00Z"},
                                           split[k], model::EventType::qso_updated, model::Change::put(theirs[k]),
                                           {roots[k]}));
        log.peer_previous = e.digest;
        arriving.push_back(std::move(e));
    }
    if (!arriving.empty()) {
        sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
        projection::apply_prepared(store.connection(), context, std::move(arriving), false, false, store::quiet);
        tx.commit();
    }
    log.ids.insert(log.ids.end(), added.begin(), added.end());
}

}  // namespace kelvorn::bench_logbook
