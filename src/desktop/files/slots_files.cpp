// The commands that move contacts between the log and files: import_adif,
// export_adif, adif_file_name, contest_sessions, cabrillo; and the country
// fill of the whole log: callsign_survey, fill_from_callsigns.
//
// Contacts are read from the log cache's immutable views by pointer, kept
// alive by the cache value a command holds, so an export or a Cabrillo preview
// never copies the log. Files are written whole or not at all
// (base::write_file_atomic): a full disk or a pulled stick leaves the old file
// as it was, never a shorter log under its name.
#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "base/time.hpp"
#include "cabrillo/cabrillo.hpp"
#include "completion/completion.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/log/log_filter.hpp"
#include "desktop/log/log_view.hpp"
#include "desktop/log/view_cells.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "unicode/unicode.hpp"
#include "model/validate.hpp"
#include "operating/operating.hpp"
#include "shared_records/shared_records.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

constexpr std::size_t SAMPLE_LIMIT = 6;
// The texts the samples are chosen from: those that read otherwise in the
// other offered character sets go first.
constexpr std::size_t SAMPLE_CANDIDATES = 64;
// The skipped records an answer lists, with their reasons; the rest are
// counted. A file of nothing but empty records makes millions of them, and a
// list of every one would take a gigabyte of memory and an answer of hundreds
// of megabytes; the page shows the first few and the count.
constexpr std::size_t SKIPPED_LISTED = 1000;

// The answer of import_adif and export_adif.
struct AdifOutcome {
    std::string path;
    std::uint64_t unowned = 0;
    std::uint64_t added = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t completed = 0;
    std::vector<std::pair<std::string, std::uint64_t>> stations;
    std::vector<adif::Skipped> skipped;  // the first SKIPPED_LISTED
    std::uint64_t skipped_count = 0;     // all of them
    // New contacts that completion (the work profile's station fields and
    // label, the country table's fields) would take over a contact's limits:
    // they are imported as read, each with validate's reason. The first
    // SKIPPED_LISTED, and the count of all.
    std::vector<adif::Skipped> uncompleted;
    std::uint64_t uncompleted_count = 0;
    bool dry_run = false;
    bool needs_encoding = false;
    // With an encoding named: whether the text read holds anything beyond
    // ASCII, so that the page says the choice changes nothing only when so.
    bool non_ascii = false;
    std::vector<std::string> samples;
    std::uint64_t room = 0;
    std::optional<std::string> warning;  // export_adif: the file is written, its folder was not flushed

    void write(json::Writer& w) const {
        w.begin_object();
        w.member("path", path);
        w.key("unowned");
        w.u64(unowned);
        w.key("added");
        w.u64(added);
        w.key("duplicates");
        w.u64(duplicates);
        w.key("completed");
        w.u64(completed);
        w.key("stations");
        w.begin_array();
        for (const auto& [call, count] : stations) {
            w.begin_array();
            w.string(call);
            w.u64(count);
            w.end_array();
        }
        w.end_array();
        w.key("skipped");
        w.begin_array();
        for (const adif::Skipped& s : skipped) s.write(w);
        w.end_array();
        w.key("skipped_count");
        w.u64(skipped_count);
        w.key("uncompleted");
        w.begin_array();
        for (const adif::Skipped& s : uncompleted) s.write(w);
        w.end_array();
        w.key("uncompleted_count");
        w.u64(uncompleted_count);
        w.key("dry_run");
        w.boolean(dry_run);
        w.key("needs_encoding");
        w.boolean(needs_encoding);
        w.key("non_ascii");
        w.boolean(non_ascii);
        w.key("samples");
        w.begin_array();
        for (const std::string& s : samples) w.string(s);
        w.end_array();
        w.key("room");
        w.u64(room);
        w.key("warning");
        if (warning)
            w.string(*warning);
        else
            w.null();
        w.end_object();
    }
};

// The chosen file written (through a link, keeping its mode); the warning of a
// folder that could not be flushed after the file stood written.
std::optional<std::string> write_or_fail(const std::string& path, std::string_view bytes) {
    try {
        return base::write_chosen_file(path, bytes).warning;
    } catch (const Error& e) {
        const std::string shown = base::shown_path(path);
        throw Error(i18n::format("nie można zapisać pliku {}", "cannot save the file {}", shown), e);
    }
}

// The duplicate keys an import knows. The bytes of every key go into one
// buffer and an open-addressing table holds each key's hash and place, so a
// key costs no allocation of its own and a look-up touches one slot (and the
// key's bytes only when the hashes agree). A slot is 16 bytes: the table of a
// large log is fetched from memory slot by slot, and a fresh one is faulted in
// page by page on every import.
class KeySet {
public:
    // `expected` keys of about KEY_BYTES each; more only cost growing.
    explicit KeySet(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2) capacity *= 2;
        slots_.resize(capacity);
        bytes_.reserve(expected * KEY_BYTES);
    }

    static std::uint64_t hash(std::string_view key) noexcept {
        return std::hash<std::string_view>{}(key) | 1;  // 0 marks a free slot
    }

    // Starts fetching the slot where `key` would be looked up; its hash.
    std::uint64_t prefetch(std::string_view key) const noexcept {
        const std::uint64_t h = hash(key);
        prefetch(h);
        return h;
    }
    void prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

    // Once the slot of `hash` has arrived: starts fetching the bytes of the
    // key it holds, which a look-up of an equal hash compares.
    void prefetch_key(std::uint64_t hash) const noexcept {
        const Slot& slot = slots_[hash & (slots_.size() - 1)];
        if (slot.hash != hash) return;
        const char* const at = bytes_.data() + (slot.place >> SIZE_BITS);
        __builtin_prefetch(at);
        __builtin_prefetch(at + (slot.place & MAX_SIZE));
    }

    bool contains(std::string_view key, std::uint64_t hash) const noexcept {
        return slots_[probe(key, hash)].hash != 0;
    }

    // Whether `key` was new; it is known from now on.
    bool insert(std::string_view key) { return insert(key, hash(key)); }
    bool insert(std::string_view key, std::uint64_t hash) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        Slot& slot = slots_[probe(key, hash)];
        if (slot.hash != 0) return false;
        // Far beyond any log (16 MiB for one key, 1 TiB for all): a key is a
        // few dozen bytes of validated fields, one per contact and record.
        if (bytes_.size() > MAX_OFFSET || key.size() > MAX_SIZE)
            throw Error(i18n::text("klucze duplikatów tego importu nie mieszczą się w pamięci", "the duplicate keys of this import do not fit in memory"));
        slot = Slot{hash, (std::uint64_t{bytes_.size()} << SIZE_BITS) | key.size()};
        bytes_.append(key);
        ++count_;
        return true;
    }

    static constexpr std::size_t KEY_BYTES = 48;

private:
    // A key's offset in `bytes_` and its size, in one word.
    static constexpr unsigned SIZE_BITS = 24;
    static constexpr std::uint64_t MAX_SIZE = (std::uint64_t{1} << SIZE_BITS) - 1;
    static constexpr std::uint64_t MAX_OFFSET = (std::uint64_t{1} << (64 - SIZE_BITS)) - 1;
    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t place = 0;
    };

    // The slot holding `key`, or the empty slot where it would go.
    std::size_t probe(std::string_view key, std::uint64_t hash) const noexcept {
        for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[i];
            if (slot.hash == 0 ||
                (slot.hash == hash && std::string_view(bytes_).substr(slot.place >> SIZE_BITS, slot.place & MAX_SIZE) == key))
                return i;
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.hash == 0) continue;
            std::size_t i = slot.hash & (slots_.size() - 1);
            while (slots_[i].hash != 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::string bytes_;
    std::size_t count_ = 0;
};

}  // namespace

// The keys of a log's live contacts, built once per cache value: a dry run and
// the import that follows it, or a second file into the same log, look their
// records up in the same table.
struct LogKeys {
    KeySet keys;
};

namespace {

std::shared_ptr<const LogKeys> log_keys(const LogCache& log) {
    ViewCells& cells = log.cells();
    std::call_once(cells.log_keys_once, [&] {
        const ViewList& views = *log.views;
        auto built = std::make_shared<LogKeys>(LogKeys{KeySet(views.size())});
        KeySet& keys = built->keys;
        // In groups, each group's slots fetched from memory together.
        constexpr std::size_t GROUP = 16;
        std::array<std::string, GROUP> group;
        std::array<std::uint64_t, GROUP> hashes{};
        std::size_t held = 0;
        const auto flush = [&] {
            for (std::size_t i = 0; i < held; ++i) keys.insert(group[i], hashes[i]);
            held = 0;
        };
        // Each view, its contact and the contact's start text are allocations
        // of their own, one after the other, and a large log is nowhere in the
        // cache: each is fetched some views ahead of its turn, the later ones
        // through the earlier ones once they have arrived.
        constexpr std::size_t AHEAD = 4;
        const auto fetch = [&](std::size_t i) {
            if (i + 3 * AHEAD < views.size()) __builtin_prefetch(views[i + 3 * AHEAD].get());
            if (i + 2 * AHEAD < views.size())
                if (const model::QsoView& v = *views[i + 2 * AHEAD]; !v.variants.empty()) {
                    // The key's fields lie within the first lines of the variant.
                    const char* at = reinterpret_cast<const char*>(&v.variants.front());
                    for (std::size_t line = 0; line < 5; ++line) __builtin_prefetch(at + line * 64);
                }
            if (i + AHEAD < views.size())
                if (const model::Qso* qso = views[i + AHEAD]->qso()) __builtin_prefetch(qso->start_utc.data());
        };
        for (std::size_t i = 0; i < views.size(); ++i) {
            fetch(i);
            if (const model::Qso* qso = views[i]->qso()) {
                adif::duplicate_key_into(*qso, group[held]);
                hashes[held] = keys.prefetch(group[held]);
                if (++held == GROUP) flush();
            }
        }
        flush();
        cells.log_keys = std::move(built);
    });
    return cells.log_keys;
}

// Takes each read contact as the reader closes it: duplicates are counted and
// dropped at once, and a dry run keeps no contact at all. A record is a
// duplicate when the log's keys hold its key, or when `keys` (the trashed
// contacts' and the file's records' so far) does.
class Importer final : public adif::Sink {
public:
    Importer(AdifOutcome& outcome, const KeySet& log_keys, KeySet& keys,
             const operating::Preset* profile, bool samples, bool keep)
        : out_(outcome), log_keys_(log_keys), keys_(keys), profile_(profile), samples_(samples ? SAMPLE_CANDIDATES : 0),
          keep_(keep), hold_(keep || profile) {}

    // Each contact is judged when two more have been read: a large table is
    // nowhere in the cache, so its key's slot in each table is fetched from
    // memory as it is read, and once the slot has arrived the key bytes it
    // points to, which a look-up compares. The order of judging is the file's.
    // A contact is moved only when it may be kept or completed; a dry run
    // without a work profile needs only its key and station, and leaves the
    // rest to the reader, which builds the next record in its place.
    void qso(model::Qso&& qso, bool) override {
        ++record_;
        samples_.add(qso);
        Pending& next = ring_[(first_ + held_) % RING];
        next.record = record_;
        adif::duplicate_key_into(qso, next.key);
        next.hash = keys_.prefetch(next.key);
        log_keys_.prefetch(next.hash);
        if (++held_ >= 2) {
            const Pending& before = ring_[(first_ + held_ - 2) % RING];
            log_keys_.prefetch_key(before.hash);
            keys_.prefetch_key(before.hash);
        }
        if (held_ == RING) judge_first();
        // Without a work profile completion adds only the country table's
        // few fields, which validate accepts: a contact with room for them
        // passes as it passed the reader, and a dry run needs it no more.
        next.held = hold_ || qso.fields.size() + cty::COMPLETED_FIELDS > model::MAX_FIELDS;
        if (next.held)
            next.qso = std::move(qso);
        else
            next.station.assign(qso.station_callsign);
    }

    void skipped(adif::Skipped skipped) override {
        ++record_;
        if (skipped.reason == adif::no_owner()) ++out_.unowned;
        ++out_.skipped_count;
        if (out_.skipped.size() < SKIPPED_LISTED) out_.skipped.push_back(std::move(skipped));
    }

    void finish() {
        while (held_ > 0) judge_first();
        out_.stations.assign(stations_.begin(), stations_.end());
        std::sort(out_.stations.begin(), out_.stations.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
    }

    std::vector<model::Qso> take_contacts() { return std::move(contacts_); }
    std::vector<std::string> take_samples() { return samples_.take(); }

private:
    struct Pending {
        std::string key;
        std::uint64_t hash = 0;
        std::uint64_t record = 0;
        bool held = false;
        model::Qso qso;       // when held
        std::string station;  // otherwise
    };
    // Two contacts waiting and the one being read.
    static constexpr std::size_t RING = 3;

    void judge_first() {
        Pending& p = ring_[first_];
        first_ = (first_ + 1) % RING;
        --held_;
        judge(p);
    }

    // Moves the held contact away only when it is kept.
    void judge(Pending& p) {
        if (log_keys_.contains(p.key, p.hash) || !keys_.insert(p.key, p.hash)) {
            ++out_.duplicates;
            return;
        }
        ++out_.added;
        const std::string& station = p.held ? p.qso.station_callsign : p.station;
        // A file is mostly one station's: its count is kept at hand.
        if (!station_count_ || station != *station_) {
            const auto [at, added] = stations_.try_emplace(station, 0);
            station_ = &at->first;
            station_count_ = &at->second;
        }
        ++*station_count_;
        if (!p.held) return;
        complete(p);
        if (keep_) contacts_.push_back(std::move(p.qso));
    }

    // The dry run completes as the real run does, so that its figures are the
    // import's: a contact completion would take over a limit is imported as
    // read, never failing the whole file at the store.
    void complete(Pending& p) {
        if (!profile_ && p.qso.fields.size() + cty::COMPLETED_FIELDS <= model::MAX_FIELDS) {
            cty::complete(p.qso);
            return;
        }
        model::Qso done = p.qso;
        bool filled = false;
        if (profile_) {
            filled = profile_->operating.fill_station(done);
            done.fields.insert_or_assign(std::string(operating::ACTIVITY_ID_FIELD), profile_->id.to_string());
            done.fields.insert_or_assign(std::string(operating::ACTIVITY_NAME_FIELD), profile_->name);
        }
        cty::complete(done);
        try {
            done.validate();
        } catch (const Error& e) {
            ++out_.uncompleted_count;
            if (out_.uncompleted.size() < SKIPPED_LISTED)
                out_.uncompleted.push_back({p.record, p.qso.call, e.full_message()});
            return;
        }
        if (filled) ++out_.completed;
        p.qso = std::move(done);
    }

    AdifOutcome& out_;
    const KeySet& log_keys_;
    KeySet& keys_;
    const operating::Preset* profile_;
    adif::Samples samples_;
    bool keep_;
    bool hold_;
    std::unordered_map<std::string, std::uint64_t> stations_;
    const std::string* station_ = nullptr;
    std::uint64_t* station_count_ = nullptr;
    std::array<Pending, RING> ring_;
    std::size_t first_ = 0;
    std::size_t held_ = 0;
    std::uint64_t record_ = 0;  // records read so far, contacts and skipped ones
    std::vector<model::Qso> contacts_;
};

json::Value import_adif(Desktop& d, Request& r) {
    AdifOutcome out;
    out.path = r.get<std::string>("path");
    out.dry_run = r.get<bool>("dry_run");
    const std::string& station = r.get<std::string>("station_callsign");
    const std::string& encoding = r.get<std::string>("encoding");
    const std::optional<base::Uuid> activity = r.maybe<base::Uuid>("activity");

    std::string text;
    try {
        text = adif::read_file_as(out.path, encoding);
    } catch (const Error& e) {
        if (!out.dry_run || !e.has_marker(adif::NOT_UTF8_MARKER)) throw;
        out.needs_encoding = true;
        return json::to_value(out);
    }

    // The known keys first, so that each read contact is judged as it is read:
    // the log's, kept with the cache value, and the trashed contacts'.
    store::Store store = d.open();
    const std::shared_ptr<const LogKeys> in_log = log_keys(*d.log(store));
    std::optional<KeySet> known;
    {
        const std::map<base::Uuid, model::Qso> trashed = store.trashed();
        // A record of another logger's file is a few hundred bytes: a file of
        // smaller ones only grows the table once or twice.
        KeySet& keys = known.emplace(trashed.size() + text.size() / 256);
        std::string key;
        for (const auto& [id, qso] : trashed) {
            adif::duplicate_key_into(qso, key);
            keys.insert(key);
        }
    }
    KeySet& keys = *known;
    std::optional<operating::Preset> profile;
    bool profile_missing = false;
    if (activity) {
        const std::vector<operating::Preset> live = store.presets();
        if (const operating::Preset* found = shared_records::find_preset(live, *activity))
            profile = *found;
        else
            profile_missing = true;
    }

    Importer importer(out, in_log->keys, keys, profile ? &*profile : nullptr, !encoding.empty(), !out.dry_run);
    if (cabrillo::is_cabrillo(text))
        (void)cabrillo::read_into(text, station, importer);
    else
        (void)adif::parse_into(text, station, false, importer);
    if (profile_missing) throw Error(i18n::text("nie ma takiego profilu pracy", "there is no such work profile"));
    importer.finish();
    if (!encoding.empty()) {
        out.non_ascii = !unicode::is_ascii(text);
        std::vector<std::string> candidates = importer.take_samples();
        // Before the own call is given a file without one has no contacts to
        // take samples from: they come from its records read under a stand-in.
        if (out.unowned > 0 && unicode::trim(station).empty() && out.non_ascii) {
            struct Sampler final : adif::Sink {
                adif::Samples samples{SAMPLE_CANDIDATES};
                void qso(model::Qso&& qso, bool) override { samples.add(qso); }
                void skipped(adif::Skipped) override {}
            } sampler;
            if (cabrillo::is_cabrillo(text))
                (void)cabrillo::read_into(text, "SAMPLE", sampler);
            else
                (void)adif::parse_into(text, "SAMPLE", false, sampler);
            candidates = sampler.samples.take();
        }
        out.samples = adif::telling_first(std::move(candidates), encoding, SAMPLE_LIMIT);
    }
    std::string().swap(text);
    out.room = store.room();
    if (!out.dry_run) {
        std::vector<model::Qso> contacts = importer.take_contacts();
        // The keys are judged: their memory is given back before the batch
        // writer takes its own.
        known.reset();
        if (!contacts.empty())
            (void)d.import_contacts(store, std::move(contacts), store::LongKind::import,
                                    base::lossy_utf8(std::filesystem::path(out.path).filename().string()));
    }
    return json::to_value(out);
}

// Sorts contacts by their start text, stably: the order of
// `a->start_utc < b->start_utc`. Each contact's first 16 bytes are read into
// two numbers once, so the sort compares numbers in one array instead of
// following every contact's pointer for each comparison.
void sort_by_start(std::vector<const model::Qso*>& qsos) {
    struct Keyed {
        std::uint64_t high, low;  // bytes 0-7 and 8-15, big-endian, zero past the end
        const model::Qso* qso;
    };
    const auto word = [](std::string_view text, std::size_t from) {
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < 8; ++i)
            w = (w << 8) | (from + i < text.size() ? static_cast<unsigned char>(text[from + i]) : 0u);
        return w;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(qsos.size());
    // Each contact and its start text are allocations of their own, fetched
    // some turns ahead: the contact first, then through it the text.
    constexpr std::size_t AHEAD = 8;
    for (std::size_t i = 0; i < qsos.size(); ++i) {
        if (i + 2 * AHEAD < qsos.size()) __builtin_prefetch(&qsos[i + 2 * AHEAD]->start_utc);
        if (i + AHEAD < qsos.size()) __builtin_prefetch(qsos[i + AHEAD]->start_utc.data());
        const model::Qso* q = qsos[i];
        keyed.push_back({word(q->start_utc, 0), word(q->start_utc, 8), q});
    }
    // Unsigned bytes with zeros past the end order as the texts do, except that
    // equal numbers may still be unequal texts: those are compared in full.
    const auto earlier = [](const Keyed& a, const Keyed& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        return a.qso->start_utc < b.qso->start_utc;
    };
    // A log read in the order it was logged is mostly in time order already.
    if (std::is_sorted(keyed.begin(), keyed.end(), earlier)) return;
    std::stable_sort(keyed.begin(), keyed.end(), earlier);
    for (std::size_t i = 0; i < keyed.size(); ++i) qsos[i] = keyed[i].qso;
}

json::Value export_adif(Desktop& d, Request& r) {
    AdifOutcome out;
    out.path = r.get<std::string>("path");
    const std::vector<base::Uuid>& ids = r.get<std::vector<base::Uuid>>("ids");
    store::Store store = d.open();
    const std::shared_ptr<const LogCache> log = d.log(store);
    std::vector<const model::Qso*> chosen;
    if (!ids.empty()) {
        std::unordered_set<base::Uuid, UuidHash> wanted(ids.begin(), ids.end());
        for (const auto& view : *log->views)
            if (wanted.contains(view->id))
                if (const model::Qso* qso = view->qso()) chosen.push_back(qso);
    } else {
        const std::vector<const model::QsoView*> kept = kept_views(d, store, *log, r.get<LogFilter>("filter"));
        chosen.reserve(kept.size());
        // The view and then the end of its first variant, where the kind of
        // its change is told, fetched some turns ahead of their own.
        constexpr std::size_t AHEAD = 8;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i + 2 * AHEAD < kept.size()) __builtin_prefetch(kept[i + 2 * AHEAD]);
            if (i + AHEAD < kept.size())
                if (const model::QsoView& v = *kept[i + AHEAD]; !v.variants.empty())
                    __builtin_prefetch(reinterpret_cast<const char*>(&v.variants.front()) + sizeof(model::Variant) - 1);
            if (const model::Qso* qso = kept[i]->qso()) chosen.push_back(qso);
        }
    }
    if (chosen.empty()) throw Error(i18n::text("Brak łączności do eksportu.", "No contacts to export."));
    sort_by_start(chosen);
    const std::string stamp = adif::creation_stamp(d.clock().now_unix_millis() / 1000);
    out.warning = write_or_fail(out.path, adif::export_for(std::span<const model::Qso* const>(chosen), stamp, std::nullopt));
    out.added = chosen.size();
    return json::to_value(out);
}

json::Value cabrillo_file(Desktop& d, Request& r) {
    const std::string& contest = r.get<std::string>("contest");
    const std::string& start = r.get<std::string>("start");
    const cabrillo::Options& options = r.get<cabrillo::Options>("options");
    const std::optional<std::string> path = r.maybe<std::string>("path");
    store::Store store = d.open();
    const std::shared_ptr<const LogCache> log = d.log(store);
    const std::vector<const model::Qso*> live = log->live();
    const std::vector<const model::Qso*> session = cabrillo::session_qsos(live, contest, start);
    if (session.empty()) throw Error(i18n::text("Brak łączności z tych zawodów.", "No contacts from this contest."));
    std::vector<cabrillo::Folded> folded;
    const std::string text = cabrillo::write(session, contest, options, &folded);
    std::uint64_t unanswered = 0;
    for (const model::Qso* qso : session)
        if (cabrillo::received(*qso, options).empty()) ++unanswered;
    std::optional<std::string> warning;
    if (path) warning = write_or_fail(*path, text);
    json::ValueWriter w;
    w.begin_object();
    w.member("text", text);
    w.key("count");
    w.u64(session.size());
    w.key("unanswered");
    w.u64(unanswered);
    // The lines whose letters were folded to ASCII, as given and as written.
    w.key("folded");
    w.begin_array();
    for (const cabrillo::Folded& f : folded) {
        w.begin_object();
        w.key("line");
        w.u64(f.line);
        w.member("given", f.given);
        w.member("written", f.written);
        w.end_object();
    }
    w.end_array();
    w.member("file_name", cabrillo::file_name(session.front()->station_callsign));
    w.key("path");
    if (path)
        w.string(*path);
    else
        w.null();
    w.key("warning");
    if (warning)
        w.string(*warning);
    else
        w.null();
    w.end_object();
    return w.take();
}

}  // namespace

void fill_files(Handlers& h) {
    h.set("import_adif", import_adif);
    h.set("export_adif", export_adif);
    h.set("adif_file_name", [](Desktop& d, Request& r) -> json::Value {
        store::Store store = d.open();
        return json::Value(adif::file_name(store.logbook_name(), utc_today(d), r.maybe<std::uint64_t>("count")));
    });
    h.set("contest_sessions", [](Desktop& d, Request&) -> json::Value {
        store::Store store = d.open();
        const std::shared_ptr<const LogCache> log = d.log(store);
        json::ValueWriter w;
        w.begin_array();
        for (const cabrillo::Session& s : cabrillo::sessions(log->live())) s.write(w);
        w.end_array();
        return w.take();
    });
    h.set("cabrillo", cabrillo_file);
    // The long writes a kill or a close cut short, each told once.
    h.set("stopped_writes", [](Desktop& d, Request&) -> json::Value {
        store::Store store = d.open();
        json::Value out = json::Value::array();
        for (const store::LongWrite& w : d.take_stopped_writes(store)) out.push(w.to_value());
        return out;
    });
    h.set("callsign_survey", [](Desktop& d, Request&) -> json::Value {
        store::Store store = d.open();
        return json::to_value(cty::survey(store));
    });
    h.set("fill_from_callsigns", [](Desktop& d, Request&) -> json::Value {
        store::Store store = d.open();
        std::vector<cty::Refused> refused;
        const std::size_t corrected = d.fill_from_callsigns(store, refused);
        json::ValueWriter w;
        w.begin_object();
        w.key("corrected");
        w.u64(corrected);
        // Contacts left as they are, each with its reason.
        w.key("skipped");
        w.begin_array();
        for (const cty::Refused& r : refused) {
            w.begin_object();
            w.member("id", r.id.to_string());
            w.member("call", r.call);
            w.member("reason", r.reason);
            w.end_object();
        }
        w.end_array();
        w.end_object();
        return w.take();
    });
}

}  // namespace kelvorn::desktop
