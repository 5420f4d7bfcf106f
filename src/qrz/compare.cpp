#include "qrz/compare.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/secret.hpp"
#include "claim/claim.hpp"
#include "i18n/i18n.hpp"
#include "json/uuid.hpp"
#include "qrz/accounts.hpp"
#include "qrz/api.hpp"
#include "qrz/check.hpp"
#include "qrz/qrz.hpp"
#include "qrz/state.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::qrz {

namespace {

constexpr std::string_view QRZLOG_PREFIX = "APP_QRZLOG_";

// STATUS's COUNT as it is taken for the sum: anything but an unsigned 64-bit
// number (an optional "+") counts as 0.
std::uint64_t lenient_count(const Answer& answer) {
    const auto it = answer.find("COUNT");
    if (it == answer.end()) return 0;
    std::string_view digits = unicode::trim(it->second);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

// A STATUS date, trimmed, when it is exactly a "%Y-%m-%d" day.
std::optional<std::string> status_day(const Answer& answer, const char* name) {
    const auto it = answer.find(name);
    if (it == answer.end()) return std::nullopt;
    const std::string_view day = unicode::trim(it->second);
    if (day.size() != 10 || !day_of(day)) return std::nullopt;
    return std::string(day);
}

void strip_qrzlog(model::Qso& q) {
    for (auto it = q.fields.begin(); it != q.fields.end();) {
        if (std::string_view(it->first).starts_with(QRZLOG_PREFIX))
            it = q.fields.erase(it);
        else
            ++it;
    }
}

bool station_is(const model::Qso& q, std::string_view call) {
    return q.station_callsign.size() == call.size() && unicode::equal_ascii_nocase(q.station_callsign, call);
}

std::int64_t magnitude(std::int64_t d) noexcept { return d < 0 ? -d : d; }

// The next part of a slot text, taken off its front.
std::string_view next_part(std::string_view& text) {
    std::size_t length = 0, at = 0;
    while (at < text.size() && text[at] != ':') length = length * 10 + static_cast<std::size_t>(text[at++] - '0');
    const std::string_view part = text.substr(at + 1, length);
    text.remove_prefix(at + 1 + length);
    return part;
}

// A slot text's parts, which compare as the key's strings do.
using SlotParts = std::array<std::string_view, std::tuple_size_v<SlotKey>>;
SlotParts slot_parts(std::string_view text) {
    SlotParts parts;
    for (std::string_view& part : parts) part = next_part(text);
    return parts;
}

std::string describe(Http& transport, std::string_view key, std::string option) {
    try {
        Form further;
        further.push_back(FormPair{"OPTION", base::SecretBuffer(option)});
        return quoted_answer(exchange(transport, key, "FETCH", std::move(further)), key);
    } catch (const Error& e) {
        return e.full_message();
    }
}

void write_pairs(json::Writer& w, std::string_view name, const std::vector<NearPair>& pairs) {
    w.key(name);
    w.begin_array();
    for (const NearPair& p : pairs) p.write(w);
    w.end_array();
}

void write_count(json::Writer& w, std::string_view name, std::uint64_t n) {
    w.key(name);
    w.u64(n);
}

// The receipts text of the stored receipts with every matched contact's
// receipt put in (checked at `at`), as the map of both would be written; the
// number of contacts QRZ newly confirms. The stored text and the matched list
// are walked side by side in id order, so no map of them is built. A stored
// text not in strictly ascending id order (which no writer here makes) is
// read into the map after all, which sorts it and lets the last of an id stand.
std::uint64_t merged_receipts(store::Store& store, const std::vector<Matched>& matched, const std::string& at,
                              std::string& text) {
    char hex[64];
    const auto print_text = [&hex](const Fingerprint& print) {
        base::hex::encode_to(print, hex);
        return std::string_view(hex, sizeof hex);
    };
    std::uint64_t newly = 0;
    const auto count = [&](const Matched& m, const Receipt* had) {
        if (m.confirmed && (!had || !had->confirmed || had->fingerprint != print_text(m.print))) ++newly;
    };

    text.clear();
    text.reserve(receipts_text_room(matched.size()));
    json::CompactWriter w(text);
    const auto put = [&](const base::Uuid& id, std::string_view print, bool confirmed, std::string_view checked) {
        w.key(id.to_string());
        Receipt::write(w, print, confirmed, checked);
    };
    const auto put_matched = [&](const Matched& m) { put(m.id, print_text(m.print), m.confirmed, at); };

    struct Unordered {};
    std::size_t next = 0;
    std::optional<base::Uuid> last;
    try {
        w.begin_object();
        each_receipt(store, [&](const base::Uuid& id, Receipt&& old) {
            if (last && !(*last < id)) throw Unordered{};
            last = id;
            for (; next < matched.size() && matched[next].id < id; ++next) {
                count(matched[next], nullptr);
                put_matched(matched[next]);
            }
            if (next < matched.size() && matched[next].id == id) {
                count(matched[next], &old);
                put_matched(matched[next]);
                ++next;
            } else {
                put(id, old.fingerprint, old.confirmed, old.checked_at);
            }
        });
        for (; next < matched.size(); ++next) {
            count(matched[next], nullptr);
            put_matched(matched[next]);
        }
        w.end_object();
        return newly;
    } catch (const Unordered&) {
    }

    newly = 0;
    Receipts map = receipts(store);
    for (const Matched& m : matched) {
        const auto old = map.find(m.id);
        count(m, old == map.end() ? nullptr : &old->second);
        map.insert_or_assign(m.id, Receipt{std::string(print_text(m.print)), m.confirmed, at});
    }
    text.clear();
    json::CompactWriter again(text);
    store::detail::write_value(again, map);
    return newly;
}

}  // namespace

void Absent::write(json::Writer& w) const {
    w.begin_object();
    w.member("band", band);
    w.member("call", call);
    w.member("mode", mode);
    w.member("start_utc", start_utc);
    w.member("station", station);
    w.end_object();
}

void Doubled::write(json::Writer& w) const {
    w.begin_object();
    w.member("band", band);
    w.member("call", call);
    write_count(w, "here", here);
    w.key("ids");
    w.begin_array();
    for (const base::Uuid& id : ids) json::write_uuid(w, id);
    w.end_array();
    w.member("mode", mode);
    w.member("start_utc", start_utc);
    write_count(w, "there", there);
    w.end_object();
}

void Comparison::write(json::Writer& w) const {
    w.begin_object();
    write_count(w, "ambiguous", ambiguous);
    w.key("ambiguous_list");
    w.begin_array();
    for (const Doubled& d : ambiguous_list) d.write(w);
    w.end_array();
    w.key("books");
    w.begin_array();
    for (const std::string& b : books) w.string(b);
    w.end_array();
    write_pairs(w, "close", close);
    write_count(w, "close_count", close_count);
    write_count(w, "confirmed", confirmed);
    write_count(w, "expected", expected);
    write_count(w, "matched", matched);
    write_pairs(w, "missing_closest", missing_closest);
    write_pairs(w, "near", near);
    write_count(w, "near_only", near_only);
    write_count(w, "newly_confirmed", newly_confirmed);
    w.key("not_in_log");
    w.begin_array();
    for (const Absent& a : not_in_log) a.write(w);
    w.end_array();
    write_count(w, "not_in_log_count", not_in_log_count);
    w.key("not_in_qrz");
    w.begin_array();
    for (const base::Uuid& id : not_in_qrz) json::write_uuid(w, id);
    w.end_array();
    write_count(w, "other_station", other_station);
    write_count(w, "remote", remote);
    write_pairs(w, "same_day", same_day);
    write_count(w, "same_day_count", same_day_count);
    write_count(w, "unreadable", unreadable);
    w.key("unreadable_list");
    w.begin_array();
    for (const Unreadable& u : unreadable_list) {
        w.begin_object();
        w.member("call", u.call);
        w.member("reason", u.reason);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

std::string quoted_answer(const std::map<std::string, std::string>& answer, std::string_view key) {
    // Names are masked and cut like values: a name may be any run of letters,
    // digits and "_", so a key echoed without its hyphens could be one.
    std::string out;
    std::size_t listed = 0;
    for (const auto& [name, value] : answer) {
        if (name == "ADIF") continue;
        if (listed == QUOTED_PAIRS) {
            out += ", …";
            break;
        }
        if (listed > 0) out += ", ";
        out += echoed(name, key, QUOTED_CHARS);
        out += '=';
        out += echoed(value, key, QUOTED_CHARS);
        ++listed;
    }
    return out;
}

namespace {

std::vector<const model::Qso*> contacts_of(const std::vector<LogSide::Entry>& log) {
    std::vector<const model::Qso*> out;
    out.reserve(log.size());
    for (const LogSide::Entry& e : log) out.push_back(e.qso);
    return out;
}

std::vector<LogSide::Entry> live_entries(const std::vector<model::QsoView>& views) {
    std::vector<LogSide::Entry> log;
    log.reserve(views.size());
    for (const model::QsoView& v : views)
        if (const model::Qso* q = v.qso()) log.push_back(LogSide::Entry{v.id, q});
    return log;
}

std::vector<const model::Qso*> trash_of(const std::map<base::Uuid, model::Qso>& trash) {
    std::vector<const model::Qso*> out;
    out.reserve(trash.size());
    for (const auto& [id, q] : trash) out.push_back(&q);
    return out;
}

}  // namespace

std::vector<std::size_t> SlotIndex::build(const std::vector<std::string>& texts) {
    std::vector<std::string_view> views(texts.begin(), texts.end());
    owned_.swap(views);
    return build(std::span<const std::string_view>(owned_));
}

namespace {

// The hash's bits above those that choose a slot in any table a log fills: the
// kept part tells apart texts that land side by side.
std::uint32_t kept_hash(std::size_t hash) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
}

}  // namespace

std::vector<std::size_t> SlotIndex::build(std::span<const std::string_view> texts) {
    if (texts.size() >= EMPTY) throw std::length_error("too many slot texts for one index");
    if (texts.data() != owned_.data()) std::vector<std::string_view>().swap(owned_);
    texts_ = texts;
    // At most half full, so that a probe rarely runs past its first entry.
    std::size_t capacity = 16;
    while (capacity < 2 * texts.size()) capacity *= 2;
    table_.assign(capacity, Entry{});
    mask_ = capacity - 1;
    std::vector<std::size_t> first_of;
    first_of.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string_view text = texts[i];
        const std::size_t hash = std::hash<std::string_view>{}(text);
        const std::uint32_t kept = kept_hash(hash);
        std::size_t at = hash & mask_;
        while (table_[at].first != EMPTY && !(table_[at].hash == kept && texts[table_[at].first] == text))
            at = (at + 1) & mask_;
        if (table_[at].first == EMPTY) table_[at] = Entry{kept, static_cast<std::uint32_t>(i)};
        first_of.push_back(table_[at].first);
    }
    return first_of;
}

std::size_t SlotIndex::find(std::string_view text) const noexcept {
    if (table_.empty()) return NONE;
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const std::uint32_t kept = kept_hash(hash);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
        const Entry& e = table_[at];
        if (e.first == EMPTY) return NONE;
        if (e.hash == kept && texts_[e.first] == text) return e.first;
    }
}

LogSide::LogSide(const std::vector<model::QsoView>& views, const std::map<base::Uuid, model::Qso>& trash)
    : log(live_entries(views)), contacts(contacts_of(log)), trash(trash_of(trash)) {
    std::vector<std::size_t> ends;
    ends.reserve(log.size());
    std::string text;
    for (const Entry& e : log) {
        slot_text(*e.qso, text);
        text_bytes.insert(text_bytes.end(), text.begin(), text.end());
        ends.push_back(text_bytes.size());
    }
    // Only once the buffer no longer grows: the texts and the index are views into it.
    texts.reserve(log.size());
    std::size_t from = 0;
    for (const std::size_t end : ends) {
        texts.emplace_back(text_bytes.data() + from, end - from);
        from = end;
    }
    first_of = slots.build(std::span<const std::string_view>(texts.data(), texts.size()));
}

AccountRecords::AccountRecords(const LogSide* side)
    : counts(side->log.size(), 0), confirmed(side->log.size(), false), side_(side) {}

void AccountRecords::add(model::Qso record) {
    ++size_;
    bool confirmed_here = false;
    if (const auto it = record.fields.find("APP_QRZLOG_STATUS"); it == record.fields.end()) {
        every_status_ = false;
    } else {
        const std::string_view s = unicode::trim(it->second);
        confirmed_here = s == "C" || s == "c";
    }
    // Only the slots the log holds are ever asked for: those of the others
    // need not be kept.
    slot_text(record, text_);
    const std::size_t found = side_->slots.find(text_);
    if (found == SlotIndex::NONE) {
        // Its status read, nothing asks a kept record's QRZ fields again: they
        // leave it now rather than be held with the whole download.
        strip_qrzlog(record);
        records.push_back(std::move(record));
        return;
    }
    ++counts[found];
    if (confirmed_here) confirmed_by_status_.push_back(found);
}

bool AccountRecords::read_statuses() {
    if (!every_status_) return false;
    for (std::size_t first : confirmed_by_status_) confirmed[first] = true;
    return true;
}

void AccountRecords::confirm(const model::Qso& record) {
    slot_text(record, text_);
    if (const std::size_t found = side_->slots.find(text_); found != SlotIndex::NONE) confirmed[found] = true;
}

std::vector<std::size_t> match_account(const LogSide& side, std::string_view call, AccountRecords& account,
                                       Matching& out) {
    Comparison& c = out.comparison;
    const std::vector<LogSide::Entry>& log = side.log;
    const auto& log_texts = side.texts;
    std::vector<model::Qso>& records = account.records;
    // The records QRZ holds of a contact's slot, counted under its first contact.
    const auto there_of = [&](std::size_t i) { return account.counts[side.first_of[i]]; };

    std::vector<const model::Qso*> unmatched;
    unmatched.reserve(records.size());
    for (const model::Qso& r : records) unmatched.push_back(&r);
    const Near qrz_near(unmatched);
    const Loose qrz_loose(unmatched);
    // The account's contacts grouped by slot key, the groups in key order and
    // each group's members in log order. A slot the log and QRZ each hold once
    // is a match wherever it stands, and most are: only the other groups are
    // sorted, since only what they add depends on their order. The matches go
    // in log order, which the finish puts in id order anyway.
    std::vector<std::size_t> group_size(log.size(), 0);  // under each slot's first contact
    std::vector<std::size_t> own;
    for (std::size_t i = 0; i < log.size(); ++i)
        if (station_is(*log[i].qso, call)) {
            own.push_back(i);
            ++group_size[side.first_of[i]];
        }
    std::set<base::Uuid> with_closest;
    for (const NearPair& p : c.missing_closest) with_closest.insert(p.id);
    {
        // Room for every own contact at once: grown by doubling, a whole log's
        // list would at its last step hold both copies and leave the smaller
        // ones behind, more than the list itself; the room no match takes is
        // never touched.
        out.matched.reserve(out.matched.size() + own.size());
        std::size_t kept = 0;
        for (std::size_t i : own) {
            const std::size_t first = side.first_of[i];
            if (group_size[first] == 1 && account.counts[first] == 1) {
                out.matched.push_back(Matched{log[i].id, fingerprint_bytes(*log[i].qso), account.confirmed[first]});
            } else {
                own[kept++] = i;
            }
        }
        own.resize(kept);
    }
    {
        // Each text's parts taken apart once, not again at every comparison;
        // equal keys keep log order by their positions.
        std::vector<std::pair<SlotParts, std::size_t>> keyed;
        keyed.reserve(own.size());
        for (std::size_t i : own) keyed.emplace_back(slot_parts(log_texts[i]), i);
        std::sort(keyed.begin(), keyed.end());
        for (std::size_t k = 0; k < keyed.size(); ++k) own[k] = keyed[k].second;
    }
    std::vector<std::span<const std::size_t>> groups;
    for (std::size_t from = 0; from < own.size();) {
        std::size_t to = from + 1;
        while (to < own.size() && log_texts[own[to]] == log_texts[own[from]]) ++to;
        groups.emplace_back(own.data() + from, to - from);
        from = to;
    }

    for (const std::span<const std::size_t> members : groups) {
        const std::size_t there = there_of(members.front());
        if (there >= 1) {
            c.ambiguous += members.size();
            if (c.ambiguous_list.size() < LIST_CAP) {
                const model::Qso& first = *log[members.front()].qso;
                Doubled d{first.call, first.band, first.start_utc, written_mode(first), members.size(), there, {}};
                for (std::size_t i : members) d.ids.push_back(log[i].id);
                c.ambiguous_list.push_back(std::move(d));
            }
        } else {
            for (std::size_t i : members) {
                const LogSide::Entry& e = log[i];
                const model::Qso& here = *e.qso;
                std::optional<Hit> hit = qrz_near.nearest(here);
                if (!hit) hit = qrz_loose.matching(here);
                if (hit) {
                    ++c.near_only;
                    if (c.near.size() < LIST_CAP)
                        c.near.push_back(NearPair::of(e.id, here, *unmatched[hit->position], hit->distance));
                    continue;
                }
                if (const std::optional<Hit> day = qrz_loose.same_day(here)) {
                    ++c.same_day_count;
                    if (c.same_day.size() < LIST_CAP)
                        c.same_day.push_back(NearPair::of(e.id, here, *unmatched[day->position], day->distance));
                    continue;
                }
                c.not_in_qrz.push_back(e.id);
                out.not_in_qrz_at.push_back(i);
                const std::optional<std::int64_t> minute = start_minute(here.start_utc);
                if (!minute) continue;
                std::optional<Hit> best;
                for (const Loose::Entry& candidate : qrz_loose.candidates(here)) {
                    const std::int64_t d = candidate.minute - *minute;
                    if (magnitude(d) > 1440) continue;
                    if (!best || magnitude(d) < magnitude(best->distance)) best = Hit{candidate.position, d};
                }
                if (best && c.missing_closest.size() < LIST_CAP) {
                    c.missing_closest.push_back(NearPair::of(e.id, here, *unmatched[best->position], best->distance));
                    with_closest.insert(e.id);
                }
            }
        }
    }

    // The contacts a search by call may still find a closest record for.
    std::vector<std::size_t> searched;
    for (std::size_t k = 0; k < c.not_in_qrz.size(); ++k) {
        const std::size_t at = out.not_in_qrz_at[k];
        if (!station_is(*log[at].qso, call) || with_closest.contains(c.not_in_qrz[k])) continue;
        searched.push_back(at);
    }

    // The log's and the trash's indexes hold only what the records the log
    // lacks exactly will ask: most of the log is never asked.
    AskedKeys families, loose_groups, call_keys, bases;
    for (const model::Qso& r : records) {
        families.insert(Near::key(r));
        loose_groups.insert(Loose::key(r));
        call_keys.insert(call_key(r.call));
        bases.insert(claim::base_call(r.call));
    }
    // Nor are the keys of most of the log made: its slot texts hold each
    // contact's call key, which a family asked must share. A call key without
    // "/" and with a digit is the call's base call too (the portable parts it
    // dropped have no digit), which a loose group asked must share.
    std::vector<const model::Qso*> near_list(log.size(), nullptr), loose_list(log.size(), nullptr);
    for (std::size_t i = 0; i < log.size(); ++i) {
        const std::string key(slot_parts(log_texts[i])[1]);
        if (call_keys.contains(key)) near_list[i] = log[i].qso;
        const bool simple = key.find('/') == std::string::npos &&
                            std::any_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (!simple || bases.contains(key)) loose_list[i] = log[i].qso;
    }
    const Near log_near(near_list, &families);
    const Loose log_loose(loose_list, &loose_groups);
    const Near trash_near(side.trash, &families);
    const Loose trash_loose(side.trash, &loose_groups);

    for (std::size_t k = 0; k < records.size(); ++k) {
        model::Qso& record = records[k];
        std::string kind = "near";
        std::optional<Hit> hit = log_near.nearest(record);
        if (!hit) {
            kind = "bare";
            hit = log_loose.matching(record);
        }
        if (!hit) {
            kind = "same_day";
            hit = log_loose.same_day(record);
        }
        if (hit) {
            const LogSide::Entry& here = log[hit->position];
            // Only a contact whose own slot QRZ holds too.
            if (there_of(hit->position) == 0) continue;
            ++c.close_count;
            if (c.close.size() < LIST_CAP) {
                NearPair p = NearPair::of(here.id, *here.qso, record, -hit->distance);
                p.kind = kind;
                c.close.push_back(std::move(p));
            }
            out.close.push_back(CloseRecord{std::move(record), std::move(kind)});
            continue;
        }
        if (trash_near.nearest(record) || trash_loose.matching(record)) continue;
        out.absent.push_back(std::move(record));
    }
    return searched;
}

void finish_matching(Matching& out) {
    Comparison& c = out.comparison;
    std::vector<Matched>& matched = out.matched;
    std::stable_sort(matched.begin(), matched.end(), [](const Matched& a, const Matched& b) { return a.id < b.id; });
    {
        // Of equal ids the last one put stays.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < matched.size(); ++i) {
            if (i + 1 < matched.size() && matched[i + 1].id == matched[i].id) continue;
            if (kept != i) matched[kept] = std::move(matched[i]);
            ++kept;
        }
        matched.resize(kept);
    }
    c.matched = matched.size();
    for (const Matched& m : matched) c.confirmed += m.confirmed ? 1 : 0;

    std::vector<model::Qso>& absent = out.absent;
    std::stable_sort(absent.begin(), absent.end(),
                     [](const model::Qso& a, const model::Qso& b) { return a.start_utc > b.start_utc; });
    c.not_in_log_count = absent.size();
    for (std::size_t i = 0; i < absent.size() && i < ABSENT_CAP; ++i) {
        const model::Qso& q = absent[i];
        c.not_in_log.push_back(
            Absent{q.station_callsign, q.call, q.start_utc, q.band, q.submode.empty() ? q.mode : q.submode});
    }
}

FullComparison compare_full(store::Store& store, Http& transport, base::Clock& clock, const store::BatchSteps& steps,
                            const store::Progress& progress) {
    const Accounts account_map = accounts(store);
    if (account_map.empty())
        throw Error(i18n::text("Najpierw połącz dziennik QRZ w Ustawieniach → Potwierdzenia → ",
                               "Connect a QRZ logbook first in Settings → Confirmations → ") +
                    std::string(SITE_LABEL) + ".");
    const Deadline deadline{&clock, clock.monotonic_millis() + COMPARE_BUDGET_MS};

    // Read once: the writes at the end ask these (brought up to date) what the
    // contacts already hold instead of reading every view again.
    LogViews known(store);
    std::optional<std::map<base::Uuid, model::Qso>> trash(store.trashed());
    // The log's indexes live only while the accounts are matched: the receipt
    // map and the writes after it need none of them, so their peak is lower.
    std::optional<LogSide> matched_side;
    const LogSide& side = matched_side.emplace(known.first(), *trash);
    const std::vector<LogSide::Entry>& log = side.log;

    Matching matching;
    Comparison& c = matching.comparison;
    for (const LogSide::Entry& e : log)
        if (!account_map.contains(unicode::ascii_upper(e.qso->station_callsign))) ++c.other_station;

    const std::int64_t now_ms = clock.now_unix_millis();
    const std::string today_text = base::format_utc_seconds(now_ms).substr(0, 10);
    const std::string tomorrow_text = base::format_utc_seconds(now_ms + 86'400'000).substr(0, 10);

    for (const auto& [call, account] : account_map) {
        base::SecretBuffer key_bytes = key_of(store, account, call);
        const std::string_view key = key_bytes.view();
        c.books.push_back(call);

        const Answer status = verdict(exchange(transport, key, "STATUS"), key);
        const std::uint64_t expected = lenient_count(status);
        c.expected += expected;
        const std::string start = status_day(status, "START_DATE").value_or("1900-01-01");
        std::string end = tomorrow_text;
        if (const std::optional<std::string> e = status_day(status, "END_DATE"); e && *e >= today_text) end = *e;
        std::string window = "BETWEEN:" + start + "+" + end + ",";

        AccountRecords records(&side);
        const TakeRecord take = [&records](model::Qso&& q) { records.add(std::move(q)); };
        Pages got = pages(transport, key, window, std::string("ALL"), call, COMPARE_PAGES, deadline, take);
        if (expected > 0 && records.size() == 0 && got.unreadable.empty()) {
            window.clear();
            got = pages(transport, key, window, std::nullopt, call, COMPARE_PAGES, deadline, take);
            if (records.size() == 0 && got.unreadable.empty()) {
                const std::string a =
                    describe(transport, key, "BETWEEN:" + start + "+" + end + ",MAX:250,AFTERLOGID:0,STATUS:ALL");
                const std::string b = describe(transport, key, "MAX:250,AFTERLOGID:0");
                throw Error(i18n::english()
                                ? fmt::format("QRZ says the {} logbook holds {} contacts but returned none. Nothing "
                                              "was saved. QRZ answered: [{}] [{}]",
                                              call, expected, a, b)
                                : fmt::format("QRZ podaje {} łączności w dzienniku {}, ale nie oddał żadnej. Nic nie "
                                              "zostało zapisane. Odpowiedzi QRZ: [{}] [{}]",
                                              expected, call, a, b));
            }
        }
        c.unreadable += got.unreadable.size();
        for (std::size_t i = 0; i < got.unreadable.size() && i < UNREADABLE_CAP; ++i)
            c.unreadable_list.push_back(std::move(got.unreadable[i]));
        c.remote += records.size();

        // What QRZ confirms, read before its own fields leave the records.
        if (!records.read_statuses()) {
            const Pages confirmed = pages(transport, key, window, std::string("CONFIRMED"), call, COMPARE_PAGES, deadline);
            for (const model::Qso& r : confirmed.records) records.confirm(r);
        }

        const std::vector<std::size_t> searched = match_account(side, call, records, matching);

        // The closest record by call, for the few contacts still without one.
        if (searched.size() <= CLOSEST_SEARCHES) {
            for (std::size_t i : searched) {
                const model::Qso& here = *log[i].qso;
                const std::optional<std::int64_t> minute = start_minute(here.start_utc);
                if (!minute) continue;
                Pages found;
                try {
                    found = pages(transport, key, "CALL:" + claim::base_call(here.call) + ",", std::nullopt, call,
                                  CLOSEST_PAGES, deadline);
                } catch (const Error&) {
                    continue;  // the search only adds a hint; it never fails the comparison
                }
                const model::Qso* best = nullptr;
                std::int64_t best_distance = 0;
                for (const model::Qso& r : found.records) {
                    const std::optional<std::int64_t> m = start_minute(r.start_utc);
                    if (!m) continue;
                    const std::int64_t d = *m - *minute;
                    if (!best || magnitude(d) < magnitude(best_distance)) {
                        best = &r;
                        best_distance = d;
                    }
                }
                if (best) c.missing_closest.push_back(NearPair::of(log[i].id, here, *best, best_distance));
            }
        }
        // key_bytes is wiped as it goes, before the next account's is read.
    }
    matched_side.reset();
    trash.reset();
    finish_matching(matching);
    // What reading the views and the matching freed stays with the allocator
    // in many small blocks, while the receipts' old and new texts are large
    // blocks that take new pages: handed back first, those pages are not held
    // beside the texts.
    ::malloc_trim(0);

    std::vector<base::Uuid> sent;
    std::vector<base::Uuid> confirm, withdraw;
    {
        // The write lock first: a writer that commits meanwhile makes this wait
        // instead of failing a comparison that took minutes of downloads.
        sqlite::Transaction tx(store.connection(), sqlite::Begin::immediate);
        const std::string at = base::format_utc_seconds(clock.now_unix_millis());
        for (const NearPair& p : c.near) sent.push_back(p.id);
        for (const Matched& m : matching.matched) {
            sent.push_back(m.id);
            (m.confirmed ? confirm : withdraw).push_back(m.id);
        }
        std::string text;
        c.newly_confirmed += merged_receipts(store, matching.matched, at, text);
        std::vector<Matched>().swap(matching.matched);
        save_receipts_text(store, text);
        tx.commit();
    }
    // The confirmations and the sent marks in one write, as record and then
    // mark_sent would leave them: the sent marks ask nothing the confirmations
    // change, and a contact given both is projected once, in one step.
    known.refresh(store);
    const std::string date = today(clock);
    std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>> lists;
    lists.push_back(record_pairs(store, known, confirm, withdraw, date));
    lists.push_back(sent_pairs(known, sent, date));
    (void)store.confirm_contacts_in_turn(std::move(lists), steps, progress);

    return FullComparison{std::move(c), std::move(matching.absent), std::move(matching.close)};
}

}  // namespace kelvorn::qrz
