#pragma once
// The whole QRZ logbook of every connected station call against the local log:
// what QRZ holds (and confirms), what it lacks, what the log lacks, and the
// doubtful cases; then what the operator may do about the differences (import
// the records the log lacks, trash spare local copies). The follow-ups only
// read; the caller writes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mapped.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "model/view.hpp"
#include "qrz/download.hpp"
#include "qrz/matching.hpp"
#include "qrz/qrz.hpp"
#include "store/stage.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::qrz {

class Http;

// How the screens name the QRZ logbook service; the first message ends with it.
inline constexpr std::string_view SITE_LABEL = "QRZ.com";
// One budget for every download of a comparison, all accounts together.
inline constexpr std::int64_t COMPARE_BUDGET_MS = 1'800'000;
inline constexpr std::size_t COMPARE_PAGES = 2000;
inline constexpr std::size_t CLOSEST_PAGES = 4;
inline constexpr std::size_t CLOSEST_SEARCHES = 20;
inline constexpr std::size_t LIST_CAP = 300;
inline constexpr std::size_t ABSENT_CAP = 200;
inline constexpr std::size_t UNREADABLE_CAP = 50;
// What the empty-download message quotes of one answer.
inline constexpr std::size_t QUOTED_PAIRS = 20;
inline constexpr std::size_t QUOTED_CHARS = 120;

// A QRZ record the log lacks, as the record holds it.
struct Absent {
    std::string station;
    std::string call;
    std::string start_utc;
    std::string band;
    std::string mode;  // the submode when there is one
    void write(json::Writer& w) const;
    friend bool operator==(const Absent&, const Absent&) = default;
};

// One slot key held more than once on either side, shown by the group's first contact.
struct Doubled {
    std::string call;
    std::string band;
    std::string start_utc;
    std::string mode;
    std::uint64_t here = 0;
    std::uint64_t there = 0;
    std::vector<base::Uuid> ids;  // in log order
    void write(json::Writer& w) const;
    friend bool operator==(const Doubled&, const Doubled&) = default;
};

struct Comparison {
    std::vector<std::string> books;
    std::uint64_t remote = 0;
    std::uint64_t matched = 0;
    std::uint64_t confirmed = 0;
    std::uint64_t newly_confirmed = 0;
    std::vector<base::Uuid> not_in_qrz;
    std::vector<NearPair> missing_closest;
    std::vector<NearPair> close;
    std::uint64_t close_count = 0;
    std::vector<NearPair> same_day;
    std::uint64_t same_day_count = 0;
    std::vector<Absent> not_in_log;
    std::uint64_t not_in_log_count = 0;
    std::uint64_t ambiguous = 0;
    std::uint64_t near_only = 0;
    std::vector<NearPair> near;
    std::vector<Doubled> ambiguous_list;
    std::uint64_t unreadable = 0;
    std::vector<Unreadable> unreadable_list;
    std::uint64_t other_station = 0;
    std::uint64_t expected = 0;

    // The 21 members in byte order of their names.
    void write(json::Writer& w) const;
    friend bool operator==(const Comparison&, const Comparison&) = default;
};

// A QRZ record tied to a local contact only approximately: "near", "bare" or "same_day".
struct CloseRecord {
    model::Qso qso;
    std::string kind;
    friend bool operator==(const CloseRecord&, const CloseRecord&) = default;
};

struct FullComparison {
    Comparison comparison;
    std::vector<model::Qso> absent;    // every record the log lacks, newest first, no APP_QRZLOG_ fields
    std::vector<CloseRecord> close;    // every close record, in the order found
};

// ---- the matching itself, apart from the downloads and the writes ------------

// Slot texts to the first contact holding each, in one open-addressed table: a
// downloaded record's lookup touches the table and the one text it compares,
// where a node-based map reaches a bucket, a node and the text, each a cache miss
// in a large log.
class SlotIndex {
public:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    SlotIndex() = default;
    // A copy would show the texts its source keeps.
    SlotIndex(const SlotIndex&) = delete;
    SlotIndex& operator=(const SlotIndex&) = delete;
    SlotIndex(SlotIndex&&) noexcept = default;
    SlotIndex& operator=(SlotIndex&&) noexcept = default;
    // Over `texts`, whose views and the characters they show must outlive the
    // index unchanged; for each text, the first position holding the same text.
    std::vector<std::size_t> build(std::span<const std::string_view> texts);
    // Over `texts`, which must outlive the index unchanged.
    std::vector<std::size_t> build(const std::vector<std::string>& texts);
    // The first position holding `text`, or NONE.
    std::size_t find(std::string_view text) const noexcept;

private:
    // An entry names its text by position and keeps a part of its hash, which
    // turns away almost every other text before its characters are read: a
    // quarter of the room of one holding the text's view and whole hash, and
    // the table lives beside the whole log's views.
    struct Entry {
        std::uint32_t hash = 0;
        std::uint32_t first = EMPTY;
    };
    static constexpr std::uint32_t EMPTY = static_cast<std::uint32_t>(-1);

    std::span<const std::string_view> texts_;
    std::vector<std::string_view> owned_;  // the views of texts given as strings
    // Megabytes for a whole log, freed once the matching is done, before the
    // receipts' texts are made: mapped, so that they need no pages of their own.
    std::vector<Entry, base::MappedAllocator<Entry>> table_;
    std::size_t mask_ = 0;
};

// The log's side of the matching: the current contacts in the order of the views
// given, their slot keys (as texts) and their index, and the trash. It points into
// the views and the trash, which must outlive it. The near and loose indexes
// of both are made by each account's matching, for the keys its records ask.
class LogSide {
public:
    struct Entry {
        base::Uuid id;
        const model::Qso* qso;
    };
    LogSide(const std::vector<model::QsoView>& views, const std::map<base::Uuid, model::Qso>& trash);
    LogSide(const LogSide&) = delete;
    LogSide& operator=(const LogSide&) = delete;

    std::vector<Entry> log;
    // Each contact's slot key as one text, all in one buffer: a text of its
    // own per contact would leave a whole log's small chunks behind in the heap.
    std::vector<char, base::MappedAllocator<char>> text_bytes;
    std::vector<std::string_view, base::MappedAllocator<std::string_view>> texts;
    SlotIndex slots;  // over `texts`
    std::vector<std::size_t> first_of;  // per contact, the first contact of its slot
    std::vector<const model::Qso*> contacts;  // of `log`, in its order
    std::vector<const model::Qso*> trash;
};

// One account's records as the matching takes them, in the order QRZ sent them.
// A record whose slot the log holds exactly is only counted, with whether QRZ
// confirms it, under the first contact of that slot; the others are kept whole.
class AccountRecords {
public:
    // `side` is the log side the records will be matched against.
    explicit AccountRecords(const LogSide* side);
    void add(model::Qso record);
    // The confirmed slots from the records' own statuses; false, leaving none,
    // when a record has no status, so that the confirmed ones must be asked for.
    bool read_statuses();
    // A record QRZ lists among the confirmed ones, when the statuses cannot tell.
    void confirm(const model::Qso& record);
    std::size_t size() const noexcept { return size_; }

    // The records whose slot the log lacks, in order, without their APP_QRZLOG_ fields.
    std::vector<model::Qso> records;
    // Per contact of the log side, under the first contact of each slot: the
    // records of the slot, and whether QRZ confirms one of them.
    std::vector<std::size_t> counts;
    std::vector<bool> confirmed;

private:
    const LogSide* side_;
    std::size_t size_ = 0;
    std::vector<std::size_t> confirmed_by_status_;  // first contacts of their slots
    bool every_status_ = true;
    std::string text_;  // the slot text of the record asked for, its room kept
};

// A contact QRZ holds exactly once, with its fingerprint (as bytes: a whole
// log's texts would each be an allocation of their own).
struct Matched {
    base::Uuid id;
    Fingerprint print{};
    bool confirmed = false;
};

// What the matching of every account gathers.
struct Matching {
    Comparison comparison;
    std::vector<Matched> matched;     // one per contact in id order once finished
    std::vector<model::Qso> absent;   // newest first once finished
    std::vector<CloseRecord> close;
    // Where each of comparison.not_in_qrz stands in the log side's list.
    std::vector<std::size_t> not_in_qrz_at;
};

// One account's records against the log: the groups of the account's contacts,
// then each record. The log positions still without a closest record, for the
// search by call.
std::vector<std::size_t> match_account(const LogSide& side, std::string_view call, AccountRecords& account,
                                       Matching& out);
// Once every account is matched: one entry per matched contact, the counts, and
// the absent records in order with their capped list.
void finish_matching(Matching& out);

// Downloads every account's logbook (in call order) and compares it. Nothing is
// written unless all of it succeeded: then the receipts in one write
// transaction, and the confirmations and the sent marks in `steps` of
// contacts, each contact's both in one step, giving way to a writer that
// waits. A comparison stopped between steps is completed by the next one:
// both write only what a contact does not hold yet. The deadline is taken on
// `clock`'s monotonic side, the dates and receipt times on its wall side.
// `progress` is told the contacts whose confirmations and marks are written.
FullComparison compare_full(store::Store& store, Http& transport, base::Clock& clock,
                            const store::BatchSteps& steps = {}, const store::Progress& progress = nullptr);

// The describing text of one answer for the empty-download message: its pairs
// but ADIF in name order, names and values masked and cut, at most 20 pairs.
std::string quoted_answer(const std::map<std::string, std::string>& answer, std::string_view key);

// ---- follow-ups ----------------------------------------------------------------

struct Spare {
    base::Uuid id;
    std::vector<std::string> heads;
    friend bool operator==(const Spare&, const Spare&) = default;
};

// Of each group whose live members (two or more) share one slot, every member
// but the earliest created, with its heads. An id without a view fails.
std::vector<Spare> spare_copies(store::Store& store, const std::vector<std::vector<base::Uuid>>& groups);
// The records that neither the log nor the trash holds near, loosely or on the
// same day, repeated slots dropped; in the given order.
std::vector<model::Qso> absent_contacts(store::Store& store, const std::vector<model::Qso>& records);
// The records whose exact slot neither the log nor the trash holds, repeated
// slots dropped; in the given order.
std::vector<model::Qso> close_contacts(store::Store& store, const std::vector<model::Qso>& records);

}  // namespace kelvorn::qrz
