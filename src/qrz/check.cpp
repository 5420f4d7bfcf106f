/*
 * Judges contacts against the QRZ logbook of their station call and stores what it learns as
 * receipts, confirmations and sent marks. A check loads the contacts, groups them by upper-cased
 * station call and splits each group by date into windows; a window is downloaded, topped up with
 * uploads if asked, downloaded again for confirmations, then written. The copy loaded at the start
 * is the yardstick: its fingerprint is compared again before an upload and before a receipt.
 * Results gather in one map by id, from which the sent marks and the outcomes are made. The
 * remaining functions write sent marks or count contacts that lack one.
 */
#include "qrz/check.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <variant>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "json/uuid.hpp"
#include "model/confirmation.hpp"
#include "qrz/api.hpp"
#include "qrz/download.hpp"
#include "qrz/qrz.hpp"
#include "qrz/state.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::qrz {

namespace {

using unicode::ascii_upper;

// The slot key as one text (each part's length before it), for hashing.
std::string slot_text(const model::Qso& q) {
    const SlotKey k = slot(q);
    std::string out;
    // The length prefix keeps differently split keys apart: "ab","c" gives "2:ab1:c" while
    // "a","bc" gives "1:a2:bc", although both join to "abc".
    for (const std::string& part : k) {
        out += std::to_string(part.size());
        out += ':';
        out += part;
    }
    return out;
}

using SlotCounts = std::unordered_map<std::string, std::size_t>;

// The slot keys of every current contact. The keys read no confirmation
// field, so the stored views serve without the overlay; rows marked deleted or
// in conflict are not parsed at all (the parse still decides for the rest).
SlotCounts count_slots(store::Store& store) {
    SlotCounts counts;
    sqlite::Statement st = store.connection().prepare("SELECT json FROM views WHERE state = 0");
    while (st.step()) {
        const model::QsoView v = model::QsoView::from_text(st.column_text(0));
        if (const model::Qso* q = v.qso()) ++counts[slot_text(*q)];
    }
    return counts;
}

// A lookup by find, so asking about an unknown slot gives 0 and adds no entry. A contact that was
// itself counted gives at least 1, so 1 means that it stands alone in its slot.
std::size_t local_matches(const SlotCounts& counts, const model::Qso& q) {
    const auto it = counts.find(slot_text(q));
    return it == counts.end() ? 0 : it->second;
}

// True only when the contact still exists and its fingerprint equals that of the loaded copy; a
// null current contact counts as changed.
bool fingerprint_matches(const model::Qso* current, const model::Qso& loaded) {
    if (!current) return false;
    try {
        return fingerprint(*current) == fingerprint(loaded);
    } catch (const Error&) {
        // A fingerprint that cannot be computed counts as a change.
        return false;
    }
}

// A contact as it stood when the check began. The copy is kept whole to the end, because later
// steps compare its fingerprint and store it in the receipt; day is empty when the start text has
// no valid date.
struct Item {
    base::Uuid id;
    model::Qso loaded;
    std::optional<std::int64_t> day;
};

// A status text, or the failure's text.
struct Result {
    // The status is "error" whenever error holds a text; the other statuses leave it empty.
    std::string status;
    std::optional<std::string> error;
};

struct WindowWork {
    // Both bounds are day numbers. The last one moves forward as contacts join, so the first and
    // last entries of items also give the window's date texts.
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::vector<std::size_t> items;  // into the work list, in window order
};

// Called for dated contacts only, whose start text is known to begin with a ten-character day.
std::string day_text(const Item& item) { return item.loaded.start_utc.substr(0, 10); }

}  // namespace

void Outcome::write(json::Writer& w) const {
    w.begin_object();
    w.member("call", call);
    w.key("error");
    if (error)
        w.string(*error);
    else
        w.null();
    w.key("id");
    json::write_uuid(w, id);
    w.member("status", status);
    w.end_object();
}

std::optional<std::int64_t> day_of(std::string_view s) {
    // This test comes before any indexing. Text after the tenth character is not looked at, so a
    // full start time passes; a caller that wants a bare date must check the length itself, as
    // status_day does.
    if (s.size() < 10) return std::nullopt;
    auto digit = [&](std::size_t i) { return s[i] >= '0' && s[i] <= '9'; };
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!digit(i)) return std::nullopt;
    if (s[4] != '-' || s[7] != '-') return std::nullopt;
    const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    const unsigned month = static_cast<unsigned>((s[5] - '0') * 10 + (s[6] - '0'));
    const unsigned day = static_cast<unsigned>((s[8] - '0') * 10 + (s[9] - '0'));
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 divides by 4 and not by 100, so February gets 29 days; 1900 divides by 100 but not by
    // 400, so it keeps 28.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned limit = month == 2 && leap ? 29 : DAYS[month - 1];
    if (day > limit) return std::nullopt;
    return base::days_from_civil(year, month, day);
}

std::vector<Outcome> run(store::Store& store, Http& transport, const std::vector<base::Uuid>& ids, bool upload,
                         base::Clock& clock) {
    // The limit is tested before duplicates are dropped, so a repeated id counts each time it is
    // listed.
    if (ids.empty() || ids.size() > CHECK_LIMIT) throw Error(i18n::text("Wybierz od 1 do 250 QSO.", "Choose 1 to 250 QSOs."));
    const Accounts account_map = accounts(store);
    // One deadline is shared by the downloads of every station and window. It is taken from the
    // monotonic clock, so setting the wall clock does not move it.
    const Deadline deadline{&clock, clock.monotonic_millis() + CHECK_BUDGET_MS};
    const SlotCounts slots = count_slots(store);

    std::vector<base::Uuid> sorted = ids;
    // unique drops only neighbouring duplicates, hence the sort. It also means that the outcomes
    // come back in id order, one for each distinct id, and not in the order of the request.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<Item> work;
    work.reserve(sorted.size());
    for (const base::Uuid& id : sorted) {
        // An error thrown in this loop ends the whole check before anything is sent or written.
        // After it, most failures are recorded against single contacts and the others go on.
        const model::QsoView view = store.view(id);
        if (view.deleted || view.conflict)
            throw Error(i18n::text("Najpierw rozwiąż konflikt lub przywróć QSO.",
                                   "Resolve the conflict or restore the QSO first."));
        const model::Qso* qso = view.qso();
        if (!qso) throw Error(i18n::text("Brak QSO.", "No QSO."));
        work.push_back(Item{id, *qso, day_of(qso->start_utc)});
    }

    // The groups hold positions in work, which is not changed from here on. The upper-cased call
    // is also what the account is looked up by.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < work.size(); ++i) groups[ascii_upper(work[i].loaded.station_callsign)].push_back(i);

    std::map<base::Uuid, Result> results;
    auto fail = [&](std::size_t i, std::string text) { results[work[i].id] = Result{"error", std::move(text)}; };

    for (const auto& [station, members] : groups) {
        const auto account = account_map.find(station);
        if (account == account_map.end()) {
            for (std::size_t i : members) fail(i, fmt::format("Dodaj klucz QRZ dla {}.", station));
            continue;
        }
        // Declared inside the loop, so each station's key is wiped before the next station's is
        // read.
        base::SecretBuffer key;
        try {
            key = key_of(store, account->second, station);
        } catch (const Error& e) {
            // A key that cannot be read costs only this station's contacts their check.
            for (std::size_t i : members) fail(i, e.full_message());
            continue;
        }

        std::vector<std::size_t> dated;
        for (std::size_t i : members) {
            // Only contacts with a day go on, which the sort and the window split rely on when
            // they dereference it.
            if (work[i].day)
                dated.push_back(i);
            else
                fail(i, i18n::text("Nieprawidłowa data QSO.", "Invalid QSO date."));
        }
        // Work-list order within a group is id order, so ties keep it.
        std::stable_sort(dated.begin(), dated.end(), [&](std::size_t a, std::size_t b) { return *work[a].day < *work[b].day; });
        std::vector<WindowWork> windows;
        for (std::size_t i : dated) {
            const std::int64_t d = *work[i].day;
            // A contact joins while it is at most 7 days after the previous one and at most 31
            // after the window's first. Days 100, 107, 114, 121 and 128 share a window; 135 is
            // only 7 days later but 35 from the start, so it opens a new one. Long gaps are thus
            // not downloaded.
            if (!windows.empty() && d - windows.back().first <= 31 && d - windows.back().last <= 7) {
                windows.back().last = d;
                windows.back().items.push_back(i);
            } else {
                windows.push_back(WindowWork{d, d, {i}});
            }
        }

        for (const WindowWork& w : windows) {
            Window window;
            window.first = day_text(work[w.items.front()]);
            window.last = day_text(work[w.items.back()]);
            // Never narrowed by call: QRZ matches CALL exactly, while the slot
            // key takes DL1AA and DL1AA/P for one contact, so a narrowed window
            // would miss the portable twin QRZ holds and upload it again.

            // First pass: what QRZ holds, uploads of what it lacks.
            std::vector<model::Qso> records;
            try {
                records = fetch(transport, key.view(), window, false, deadline);
            } catch (const Error& e) {
                for (std::size_t i : w.items) fail(i, e.full_message());
                continue;
            }
            struct Passed {
                std::size_t item;
                std::size_t remote;
            };
            std::vector<Passed> second;
            for (std::size_t i : w.items) {
                const model::Qso& loaded = work[i].loaded;
                std::size_t remote = 0;
                for (const model::Qso& r : records) remote += same(r, loaded) ? 1 : 0;
                // With several matches there is no telling which entry is this contact's, so it is
                // neither uploaded nor given a receipt.
                if (remote > 1) {
                    fail(i, i18n::text("QRZ zawiera kilka pasujących QSO. Sprawdź duplikaty w QRZ.",
                                       "QRZ has several matching QSOs. Check for duplicates in QRZ."));
                    continue;
                }
                // The count includes the contact itself, so anything but 1 fails. Two logged
                // contacts in one slot could both claim the same QRZ entry.
                if (local_matches(slots, loaded) != 1) {
                    fail(i, i18n::text("Kilka QSO w dzienniku pasuje do tego wpisu QRZ. Sprawdź duplikaty.",
                                       "Several QSOs in the log match this QRZ entry. Check for duplicates."));
                    continue;
                }
                if (upload && remote == 0) {
                    try {
                        // The contact is read again because the download took time; one edited or
                        // deleted since then must not be uploaded in its old form.
                        const model::QsoView now = store.view(work[i].id);
                        if (!fingerprint_matches(now.qso(), loaded))
                            throw Error(i18n::text("QSO zmieniło się. Wybierz je ponownie.",
                                                   "The QSO has changed. Choose it again."));
                        // The references, the comment and the extra fields are cleared in a copy,
                        // so they stay out of the upload. The loaded contact must keep them, since
                        // its fingerprint is compared again later.
                        model::Qso copy = loaded;
                        copy.references.clear();
                        copy.comment.clear();
                        copy.fields.clear();
                        // The seconds are rounded down for negative times too: -1 ms divides to 0
                        // with remainder -1, and the correction makes it second -1, while 1500 ms
                        // gives 1.
                        const std::int64_t ms = clock.now_unix_millis();
                        const std::string adif = adif::export_for(
                            std::vector<model::Qso>{std::move(copy)},
                            adif::creation_stamp(ms / 1000 - (ms % 1000 < 0 ? 1 : 0)), std::nullopt);
                        Form further;
                        further.push_back(FormPair{"ADIF", base::SecretBuffer(adif)});
                        (void)verdict(exchange(transport, key.view(), "INSERT", std::move(further)), key.view());
                    } catch (const Error& e) {
                        // A refused upload fails this contact alone and keeps it out of the second
                        // pass.
                        fail(i, e.message());
                        continue;
                    }
                }
                // The count is the one from before the upload, so a contact just sent still
                // carries 0 here; the final status allows for that.
                second.push_back(Passed{i, remote});
            }
            if (second.empty()) continue;

            // Second pass: what QRZ confirms, and the receipts.
            std::vector<model::Qso> confirmed;
            try {
                // Fetched after the uploads, with the flag that limits the answer to confirmed
                // records.
                confirmed = fetch(transport, key.view(), window, true, deadline);
            } catch (const Error& e) {
                for (const Passed& p : second) fail(p.item, e.full_message());
                continue;
            }
            struct Checked {
                std::size_t item;
                std::size_t remote;
                bool confirmed;
            };
            std::vector<Checked> checked;
            for (const Passed& p : second) {
                std::size_t matches = 0;
                for (const model::Qso& r : confirmed) matches += same(r, work[p.item].loaded) ? 1 : 0;
                if (matches > 1) {
                    fail(p.item, i18n::text("Kilka potwierdzeń QRZ pasuje do QSO.",
                                            "Several QRZ confirmations match the QSO."));
                    continue;
                }
                // No match leaves the contact unconfirmed, which is a valid result and not a
                // failure.
                checked.push_back(Checked{p.item, p.remote, matches == 1});
            }
            if (checked.empty()) continue;

            // One write transaction for the window: the contacts and the views
            // read once, each contact judged, the receipts written once. It
            // takes the write lock first, so a writer that commits meanwhile
            // makes it wait instead of failing contacts that never changed.
            std::vector<Checked> kept;
            try {
                sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
                // Counted afresh under the write lock, because the counts from the start of the
                // check may have gone stale during the downloads.
                const SlotCounts now = count_slots(store);
                std::vector<Checked> passing;
                for (const Checked& c : checked) {
                    const Item& item = work[c.item];
                    try {
                        const model::QsoView view = store.view(item.id);
                        if (!fingerprint_matches(view.qso(), item.loaded))
                            throw Error(i18n::text("QSO zmieniło się podczas połączenia. Sprawdź QRZ ponownie.",
                                                   "The QSO changed during the connection. Check QRZ again."));
                        if (local_matches(now, item.loaded) != 1)
                            throw Error(i18n::text("Pojawiło się drugie pasujące QSO. Sprawdź duplikaty.",
                                                   "A second matching QSO appeared. Check for duplicates."));
                        passing.push_back(c);
                    } catch (const Error& e) {
                        // Caught inside the loop, so a contact that changed drops out while the
                        // rest of the window still gets its receipts.
                        fail(c.item, e.message());
                    }
                }
                if (!passing.empty()) {
                    // The receipts are stored as one set, so all of them are read, those of the
                    // passing contacts replaced, and the whole set saved. The lock held since the
                    // transaction began keeps another writer's receipts from being lost in
                    // between.
                    Receipts map = receipts(store);
                    const std::string at = base::format_utc_seconds(clock.now_unix_millis());
                    for (const Checked& c : passing)
                        map.insert_or_assign(work[c.item].id,
                                             Receipt{fingerprint(work[c.item].loaded), c.confirmed, at});
                    save_receipts(store, map);
                    // Reached only when something was saved; with no passing contact the
                    // transaction ends without a commit and has nothing to undo.
                    tx.commit();
                }
                kept = std::move(passing);
            } catch (const Error& e) {
                // Contacts that already failed on their own keep their more exact message. The
                // passing ones have no result yet, so they get the transaction's error.
                for (const Checked& c : checked)
                    if (!results.contains(work[c.item].id)) fail(c.item, e.message());
                continue;
            }
            if (kept.empty()) continue;

            std::vector<base::Uuid> confirm, withdraw;
            // Contacts that QRZ does not confirm are passed on too, so that record can take back
            // an earlier confirmation.
            for (const Checked& c : kept) (c.confirmed ? confirm : withdraw).push_back(work[c.item].id);
            try {
                (void)record(store, confirm, withdraw, today(clock));
            } catch (const Error& e) {
                // The receipts stay written; the contacts' confirmation state did not change.
                for (const Checked& c : kept) fail(c.item, e.message());
                continue;
            }
            // Without a confirmation, a contact that QRZ held or that was just uploaded is
            // "waiting". With upload off and a remote count of 0 it is "missing".
            for (const Checked& c : kept)
                results[work[c.item].id] =
                    Result{c.confirmed ? "confirmed" : (upload || c.remote == 1 ? "waiting" : "missing"), std::nullopt};
        }
    }

    // "missing" contacts are left out, since QRZ does not hold them.
    std::vector<base::Uuid> sent;
    for (const auto& [id, r] : results)
        if (!r.error && (r.status == "waiting" || r.status == "confirmed")) sent.push_back(id);
    (void)mark_sent(store, sent, today(clock));

    std::vector<Outcome> out;
    out.reserve(work.size());
    for (const Item& item : work) {
        // A contact that no step gave a result still gets an outcome, so the list has one entry
        // for each checked contact.
        const auto it = results.find(item.id);
        if (it == results.end())
            out.push_back(Outcome{item.id, item.loaded.call, "error", i18n::text("Nie sprawdzono.", "Not checked.")});
        else
            out.push_back(Outcome{item.id, item.loaded.call, it->second.status, it->second.error});
    }
    return out;
}

std::vector<Outcome> send(store::Store& store, Http& transport, const std::vector<base::Uuid>& ids,
                          base::Clock& clock) {
    std::vector<Outcome> out;
    // 600 ids make batches of 250, 250 and 100, each with its own time budget. An empty list never
    // reaches run, so it returns an empty result and not run's error. Duplicates are dropped only
    // within a batch. If a later batch throws, what earlier ones uploaded and stored stays.
    for (std::size_t at = 0; at < ids.size(); at += CHECK_LIMIT) {
        const std::vector<base::Uuid> batch(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + CHECK_LIMIT)));
        std::vector<Outcome> part = run(store, transport, batch, true, clock);
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return out;
}

namespace {

// Builds the sent mark for each id that held does not contain. It is a template because the
// callers bring different types, of which only contains(id) is asked.
template <class HeldSet>
std::vector<std::pair<base::Uuid, model::Confirmation>> unheld_pairs(const std::vector<base::Uuid>& ids,
                                                                     std::string_view date, const HeldSet& held) {
    std::vector<std::pair<base::Uuid, model::Confirmation>> pairs;
    for (const base::Uuid& id : ids) {
        if (held.contains(id)) continue;
        model::Confirmation c;
        c.channel = std::string(SENT_CHANNEL);
        c.fields = {{std::string(SENT_FIELD), "Y"}, {std::string(SENT_DATE_FIELD), std::string(date)}};
        pairs.emplace_back(id, std::move(c));
    }
    return pairs;
}

template <class HeldSet>
std::size_t mark_unheld(store::Store& store, const std::vector<base::Uuid>& ids, std::string_view date,
                        const HeldSet& held) {
    std::vector<std::pair<base::Uuid, model::Confirmation>> pairs = unheld_pairs(ids, date, held);
    // With nothing to mark, the store is not called at all.
    if (pairs.empty()) return 0;
    return store.confirm_contacts(std::move(pairs));
}

}  // namespace

// Reads from the store which of these ids already hold the mark, for callers that keep no views of
// their own.
std::size_t mark_sent(store::Store& store, const std::vector<base::Uuid>& ids, std::string_view date) {
    if (ids.empty()) return 0;
    return mark_unheld(store, ids, date,
                       holding(store, std::set<base::Uuid>(ids.begin(), ids.end()), SENT_CHANNEL, SENT_FIELD));
}

std::size_t mark_sent(store::Store& store, LogViews& views, const std::vector<base::Uuid>& ids, std::string_view date) {
    if (ids.empty()) return 0;
    // The refresh must come before the question, or a mark written since the views were read would
    // be written again.
    views.refresh(store);
    return mark_unheld(store, ids, date, Held(views, SENT_FIELD));
}

// Writes nothing and cannot refresh the const views, so the caller does that first, as
// compare_full does before it joins these pairs with the confirmations.
std::vector<std::pair<base::Uuid, model::Confirmation>> sent_pairs(const LogViews& views,
                                                                   const std::vector<base::Uuid>& ids,
                                                                   std::string_view date) {
    return unheld_pairs(ids, date, Held(views, SENT_FIELD));
}

std::size_t waiting(const Accounts& accounts, std::span<const model::QsoView* const> views,
                    const std::optional<std::set<base::Uuid>>& ids) {
    if (accounts.empty()) return 0;
    const std::string field(SENT_FIELD);
    std::size_t n = 0;
    std::string upper;
    for (const model::QsoView* v : views) {
        // No set at all means every contact, while an empty set matches none.
        if (ids && !ids->contains(v->id)) continue;
        const model::Qso* q = v->qso();
        if (!q) continue;
        // The buffer is reused from view to view to spare an allocation for each. Only a to z are
        // raised; other bytes stay as they are.
        upper.assign(q->station_callsign);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!accounts.contains(upper)) continue;
        const auto it = q->fields.find(field);
        // The comparison is exact, so a contact with another value, such as "N" or "y", still
        // counts as waiting.
        if (it != q->fields.end() && it->second == "Y") continue;
        ++n;
    }
    return n;
}

std::size_t waiting(store::Store& store, const std::optional<std::set<base::Uuid>>& ids) {
    const Accounts map = accounts(store);
    const std::vector<model::QsoView> views = store.views();
    // The pointers refer to elements of views, which must stay alive and unchanged until the count
    // returns.
    std::vector<const model::QsoView*> pointers;
    pointers.reserve(views.size());
    for (const model::QsoView& v : views) pointers.push_back(&v);
    return waiting(map, pointers, ids);
}

}  // namespace kelvorn::qrz
