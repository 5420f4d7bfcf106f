#pragma once
// What a contact being entered would bring to each program, and the listings
// that carry kept reports to the front end.
//
// A verdict needs the program's worked and confirmed scoring keys over the whole
// log. They are built once per program per log state and shared through one
// process-wide cache (`programs::KEYS`): one mutex over (log digest, cache key
// -> key sets). The mutex is held only to look up or store, never while key sets
// are built, and no other lock is taken under it; two callers may build the
// same key sets at once, and the later store wins.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "model/view.hpp"
#include "programs/evaluate.hpp"
#include "programs/program.hpp"
#include "rules/rules.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::programs {

// "none": the program does not apply (another station, refused by its filter, no
// scoring key); "new": a key not worked yet (always, for a program counting
// contacts by id); "wait": every key worked, one not confirmed as the program
// credits; "done": every key worked and confirmed.
enum class Verdict : std::uint8_t { none, fresh, wait, done };
std::string_view to_string(Verdict verdict) noexcept;

struct VerdictEntry {
    std::string digest;
    std::string station;
    Verdict verdict = Verdict::none;

    // {"digest", "station", "gain"}.
    void write(json::Writer& w) const;
    friend bool operator==(const VerdictEntry&, const VerdictEntry&) = default;
};

struct ScoringKeyHash {
    std::size_t operator()(const rules::ScoringKey& key) const noexcept;
};
using KeySet = std::unordered_set<rules::ScoringKey, ScoringKeyHash>;

// The scoring keys of one program under one log state; never changed once built.
struct KeySets {
    KeySet worked;     // what the worked pack counts
    KeySet confirmed;  // what the program's own pack credits
};

// The programs that give verdicts: active, and not activator programs.
std::vector<Program> judged(const std::vector<Program>& programs);

// One entry per program given, in order: an empty list for a contact that fails
// validation. Key sets are built over `views` (ascending ids) for programs the
// cache misses under `state.digest`. A filter time that does not read fails it.
std::vector<VerdictEntry> judge(const std::vector<Program>& programs, const LogState& state, Views views,
                                const model::Qso& contact);

// The verdicts of several contacts (none: nothing read) against the judged
// programs of the list; the store form reads the state and the list itself.
std::vector<std::vector<VerdictEntry>> gains_many(store::Store& store, std::span<const model::QsoView> views,
                                                  std::span<const model::Qso> contacts);
std::vector<std::vector<VerdictEntry>> gains_many(const std::vector<Program>& programs, const LogState& state,
                                                  Views views, std::span<const model::Qso> contacts);
std::vector<VerdictEntry> gains(store::Store& store, std::span<const model::QsoView> views, const model::Qso& contact);
std::vector<VerdictEntry> gains(const std::vector<Program>& programs, const LogState& state, Views views,
                                const model::Qso& contact);

// The process-wide key-set cache.
class KeyCache {
public:
    // The key sets held for `digest` and `key`, or none; never blocks for long.
    std::shared_ptr<const KeySets> find(std::string_view digest, std::string_view key);
    // Keeps `sets`; a digest other than the held one replaces everything held.
    void store(std::string_view digest, std::string key, std::shared_ptr<const KeySets> sets);

    // For the suites: empties the cache, and counts the key sets built.
    void reset();
    std::uint64_t builds() const noexcept { return builds_.load(); }
    void count_build() noexcept { builds_.fetch_add(1); }

private:
    std::mutex mutex_;
    std::optional<std::string> digest_;
    std::map<std::string, std::shared_ptr<const KeySets>, std::less<>> sets_;
    std::atomic<std::uint64_t> builds_{0};
};
extern KeyCache KEYS;

// ---- cards and score summaries -------------------------------------------------------

// Every program's JSON object with "last_result" (its kept report, trimmed, or
// null) and "stale" (a kept report made under another log state or for another
// digest), in list order. A kept row that does not read counts as none: its card
// has null and false, the page's automatic evaluation replaces it.
json::Value cards(store::Store& store);
json::Value cards(store::Store& store, const LogState& state, const std::vector<Program>& programs);

// The parsed summaries of kept reports, per facade. Only calculate, install and
// remove write report rows, and they are device-local: whoever calls one of
// them on the logbook calls changed() afterwards, and the summaries are read
// again.
class Summaries {
public:
    // The summary of the row `key`, or none; computed by `read` unless held.
    json::Value get(const std::string& key, const std::function<json::Value()>& read);
    void changed();
    std::uint64_t reads() const noexcept { return reads_.load(); }

private:
    std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::map<std::string, json::Value> held_;
    std::atomic<std::uint64_t> reads_{0};
};

// The active programs' JSON objects with "last_result": the kept report trimmed,
// its completion null and its entities, bands and grid left out. A row that
// does not read counts as none.
json::Value scores(store::Store& store);
json::Value scores(store::Store& store, const std::vector<Program>& programs, Summaries* summaries);

}  // namespace kelvorn::programs
