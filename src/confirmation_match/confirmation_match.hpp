#pragma once
// Pairing the contacts a confirmation service reports (LoTW, eQSL) with the
// local contacts they belong to. One download is decided as a whole: a record
// is paired only when its contact is the one nearest to it and no other record
// claims that contact as well, so two records never write to one contact and a
// doubtful case goes to the user with its candidates.
//
// The matching key is the receiver's: each service keys contacts by the texts it
// can compare, at an exact level and at a level where calls are reduced to
// their base call. Keys are turned into small numbers here, so the search
// itself is one body of code for every key type.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"

namespace kelvorn::confirmation_match {

// A contact as the service reports it.
struct ServiceRecord {
    model::Qso qso;
    // The service gave the start to the minute only: the record covers the whole minute.
    bool minute_only = false;
};

// The outcome for one record. Contacts are named by their position in the
// list handed to `pair`.
struct Match {
    struct Unpaired {
        friend bool operator==(const Unpaired&, const Unpaired&) = default;
    };
    struct Candidates {
        std::vector<std::size_t> positions;  // at most 10, by start time, then position
        std::size_t total = 0;               // before the cut to 10
        friend bool operator==(const Candidates&, const Candidates&) = default;
    };
    struct Paired {
        std::size_t position = 0;
        // Found only once calls were reduced to their base call: a portable or
        // prefixed form on one side, so the service's call may not be the log's.
        bool by_base = false;
        friend bool operator==(const Paired&, const Paired&) = default;
    };

    std::variant<Unpaired, Candidates, Paired> outcome;

    friend bool operator==(const Match&, const Match&) = default;
};

inline constexpr std::size_t MAX_CANDIDATES = 10;

namespace detail {

// What the search needs of one contact or record once its keys are numbered:
// the start in whole UTC seconds (none when `start_utc` is no RFC 3339
// date-time) and the numbers of its two keys.
struct Keyed {
    std::optional<std::int64_t> start;
    std::size_t exact = 0;
    std::size_t base = 0;
    bool minute_only = false;
};

// The start as whole seconds, the fraction dropped; none when it does not parse.
std::optional<std::int64_t> start_seconds(const std::string& start_utc);

std::vector<Match> pair_keyed(std::span<const Keyed> records, std::span<const Keyed> contacts,
                              std::size_t exact_keys, std::size_t base_keys, std::int64_t tolerance);

// Keys are numbered through an open hash table over one array of the keys
// seen: a tree of them was most of the pairing's time, each lookup comparing
// texts along a path of nodes spread over the heap, and a node per key is an
// allocation that a heap full of a parse's freed fields makes slow.
template <class Key, class Hash>
class Numbers {
public:
    explicit Numbers(std::size_t expected) {
        std::size_t room = 16;
        while (room < 2 * expected) room *= 2;
        slots_.assign(room, 0);
        keys_.reserve(expected);
    }

    // The key's number: the count of keys seen before it, when it is new.
    std::size_t number(Key&& key) {
        if (2 * (keys_.size() + 1) > slots_.size()) grow();
        std::size_t at = slot_of(key, slots_.size());
        for (; slots_[at] != 0; at = (at + 1) & (slots_.size() - 1))
            if (keys_[slots_[at] - 1] == key) return slots_[at] - 1;
        keys_.push_back(std::move(key));
        slots_[at] = keys_.size();
        return keys_.size() - 1;
    }
    std::size_t size() const noexcept { return keys_.size(); }

private:
    // The hash's high bits folded into the low ones the table's size keeps:
    // numbered keys and starts differ mostly in high bits.
    static std::size_t slot_of(const Key& key, std::size_t room) noexcept {
        std::uint64_t x = Hash{}(key);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        return static_cast<std::size_t>(x) & (room - 1);
    }
    void grow() {
        std::vector<std::size_t> wider(slots_.size() * 2, 0);
        for (std::size_t n = 0; n < keys_.size(); ++n) {
            std::size_t at = slot_of(keys_[n], wider.size());
            while (wider[at] != 0) at = (at + 1) & (wider.size() - 1);
            wider[at] = n + 1;
        }
        slots_ = std::move(wider);
    }

    std::vector<Key> keys_;
    std::vector<std::size_t> slots_;  // a key's number + 1; 0 is free
};

inline std::size_t mix(std::size_t h, std::size_t part) noexcept {
    return (h ^ part) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
}

// Keys are arrays or tuples of texts (or of other hashable parts).
struct PartsHash {
    template <class Part>
    static std::size_t part(const Part& p) noexcept {
        if constexpr (std::is_convertible_v<const Part&, std::string_view>)
            return std::hash<std::string_view>{}(std::string_view(p));
        else
            return std::hash<Part>{}(p);
    }
    template <class Key>
    std::size_t operator()(const Key& key) const noexcept {
        return std::apply([](const auto&... parts) {
            std::size_t h = 0;
            ((h = mix(h, part(parts))), ...);
            return h;
        }, key);
    }
};

}  // namespace detail

namespace detail {

inline const model::Qso& qso_of(const model::Qso& qso) noexcept { return qso; }
inline const model::Qso& qso_of(const model::Qso* qso) noexcept { return *qso; }

template <class Contact, class KeyFn>
std::vector<Match> pair_over(std::span<const ServiceRecord> records, std::span<const Contact> contacts,
                             std::int64_t tolerance, KeyFn&& key) {
    using Key = std::decay_t<decltype(key(std::declval<const model::Qso&>(), false))>;
    Numbers<Key, PartsHash> exact(contacts.size() + records.size());
    Numbers<Key, PartsHash> base(contacts.size() + records.size());
    std::vector<Keyed> keyed_contacts;
    keyed_contacts.reserve(contacts.size());
    for (const Contact& contact : contacts) {
        const model::Qso& qso = qso_of(contact);
        Keyed k;
        k.start = start_seconds(qso.start_utc);
        // A contact without a start is never a candidate, so its keys are not needed.
        if (k.start) {
            k.exact = exact.number(key(qso, false));
            k.base = base.number(key(qso, true));
        }
        keyed_contacts.push_back(k);
    }
    std::vector<Keyed> keyed_records;
    keyed_records.reserve(records.size());
    for (const ServiceRecord& record : records) {
        Keyed k;
        k.start = start_seconds(record.qso.start_utc);
        k.minute_only = record.minute_only;
        k.exact = exact.number(key(record.qso, false));
        k.base = base.number(key(record.qso, true));
        keyed_records.push_back(k);
    }
    return pair_keyed(keyed_records, keyed_contacts, exact.size(), base.size(), tolerance);
}

}  // namespace detail

// One outcome per record, in record order. `key(qso, base)` gives the matching
// key of a contact or record (base: calls reduced to their base call); keys
// are compared with `<`. `tolerance` is in seconds (3600 for eQSL, 1800 for
// LoTW). Never fails: starts that do not parse only leave contacts out or
// records unpaired.
template <class KeyFn>
std::vector<Match> pair(std::span<const ServiceRecord> records, std::span<const model::Qso> contacts,
                        std::int64_t tolerance, KeyFn&& key) {
    return detail::pair_over(records, contacts, tolerance, std::forward<KeyFn>(key));
}

// The same over contacts held elsewhere (the views of a log), so none is copied.
template <class KeyFn>
std::vector<Match> pair(std::span<const ServiceRecord> records, std::span<const model::Qso* const> contacts,
                        std::int64_t tolerance, KeyFn&& key) {
    return detail::pair_over(records, contacts, tolerance, std::forward<KeyFn>(key));
}

// One candidate contact as the user sees it.
struct Candidate {
    base::Uuid id;
    std::string call;
    std::string start_utc;
    std::string band;
    std::string mode;

    void write(json::Writer& w) const;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A record that fits no contact of the log, as the user sees it.
struct UnpairedRecord {
    std::string station;
    std::string call;
    std::string start_utc;
    std::string band;
    std::string mode;

    void write(json::Writer& w) const;
    friend bool operator==(const UnpairedRecord&, const UnpairedRecord&) = default;
};

// A record the user has to decide, with the contacts it may belong to.
struct Ambiguous {
    std::string station;
    std::string call;
    std::string start_utc;
    std::string band;
    std::string mode;
    std::vector<Candidate> candidates;
    std::uint64_t candidates_total = 0;

    void write(json::Writer& w) const;
    friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
};

// The row for `record`; candidates in the order given.
Ambiguous ambiguous(const model::Qso& record, std::span<const std::pair<base::Uuid, model::Qso>> candidates,
                    std::uint64_t total);

}  // namespace kelvorn::confirmation_match
