/*
 * Decides a whole download in two passes over contacts and records whose keys are already numbers.
 * The first pass looks up each record's nearest contacts in lists sorted by start, one list per
 * key, and lets the record claim all of them; a better fit displaces a worse claim. The second
 * pass pairs a record only when it has a single nearest contact and its claim there stood. It
 * cannot be merged into the first, because a later record may still take or dispute a contact.
 */
#include <algorithm>
#include <tuple>

#include "base/error.hpp"
#include "base/time.hpp"
#include "confirmation_match/confirmation_match.hpp"

namespace kelvorn::confirmation_match::detail {

namespace {

enum Level : std::uint8_t { exact_level = 0, base_level = 1 };

// Ordered by start, then position, which the binary search and the order of candidates both rest
// on.
struct Entry {
    std::int64_t start;
    std::size_t position;
    friend auto operator<=>(const Entry&, const Entry&) = default;
};

using Index = std::vector<std::vector<Entry>>;

// How well one record fits a contact; smaller is better, compared in field order.
struct Fit {
    // The level outweighs the distance: an exact call 900 s away beats a base call 0 s away. At
    // equal level and distance, a start given to the second beats a whole minute.
    Level level = exact_level;
    std::int64_t distance = 0;
    bool minute_only = false;
    friend auto operator<=>(const Fit&, const Fit&) = default;
};

// The best fit seen so far on one contact. `sole` turns false when another group fits equally
// well, and a strictly better fit starts afresh with true.
struct Claim {
    Fit fit;
    std::size_t group = 0;
    bool sole = true;
};

struct Found {
    std::vector<std::size_t> positions;  // all of the nearest, in list order
    Fit fit;
};

// The nearest contacts of `list` to [start, end], within the tolerance, in
// list order.
std::vector<std::size_t> nearest(const std::vector<Entry>& list, std::int64_t start, std::int64_t end,
                                 std::int64_t tolerance, std::int64_t& best) {
    std::vector<std::size_t> kept;
    const std::int64_t from = start - tolerance;
    const std::int64_t to = end + tolerance;
    // Position 0 sorts first among equal starts, so a contact exactly at the edge of the tolerance
    // is included.
    auto it = std::lower_bound(list.begin(), list.end(), Entry{from, 0});
    for (; it != list.end() && it->start <= to; ++it) {
        // Zero anywhere inside the record's span. For the minute 600 to 659, a contact at 630 has
        // distance 0, while those at 590 and 669 both have 10 and tie.
        const std::int64_t distance = it->start < start ? start - it->start : it->start > end ? it->start - end : 0;
        // `best` has no meaning until something is kept, hence the test for empty first.
        if (kept.empty() || distance < best) {
            kept.clear();
            best = distance;
        } else if (distance > best) {
            continue;
        }
        kept.push_back(it->position);
    }
    return kept;
}

// Records of one key, start and precision are one group: they claim a contact together.
using Group = std::tuple<std::size_t, std::optional<std::int64_t>, bool>;

struct GroupHash {
    std::size_t operator()(const Group& g) const noexcept {
        const auto& [key, start, minute_only] = g;
        std::size_t h = mix(mix(0, key), start ? static_cast<std::size_t>(*start) : 0x5bd1e995u);
        return mix(h, (start ? 2u : 0u) | (minute_only ? 1u : 0u));
    }
};

Index index(std::span<const Keyed> contacts, std::size_t keys, bool base) {
    Index out(keys);
    for (std::size_t p = 0; p < contacts.size(); ++p) {
        const Keyed& c = contacts[p];
        // A contact without a start has key numbers of 0, which would put it in the list of an
        // unrelated key.
        if (!c.start) continue;
        out[base ? c.base : c.exact].push_back({*c.start, p});
    }
    for (auto& list : out) std::sort(list.begin(), list.end());
    return out;
}

}  // namespace

std::optional<std::int64_t> start_seconds(const std::string& start_utc) {
    try {
        return base::parse_rfc3339(start_utc).unix_seconds;
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::vector<Match> pair_keyed(std::span<const Keyed> records, std::span<const Keyed> contacts,
                              std::size_t exact_keys, std::size_t base_keys, std::int64_t tolerance) {
    const Index exact = index(contacts, exact_keys, false);
    const Index base = index(contacts, base_keys, true);

    std::vector<Found> found(records.size());
    std::vector<std::size_t> groups(records.size());
    Numbers<Group, GroupHash> group_of(records.size());
    std::vector<std::optional<Claim>> claims(contacts.size());

    for (std::size_t r = 0; r < records.size(); ++r) {
        const Keyed& record = records[r];
        const std::size_t group = group_of.number(Group{record.exact, record.start, record.minute_only});
        groups[r] = group;
        // The record keeps an empty list of positions and comes out unpaired.
        if (!record.start) continue;

        const std::int64_t start = *record.start;
        const std::int64_t end = record.minute_only ? start + 59 : start;
        Found& f = found[r];
        f.fit.minute_only = record.minute_only;
        f.positions = nearest(exact[record.exact], start, end, tolerance, f.fit.distance);
        f.fit.level = exact_level;
        // The base level is a fallback only: a portable form never outranks
        // the exact call, however much closer in time.
        if (f.positions.empty()) {
            f.positions = nearest(base[record.base], start, end, tolerance, f.fit.distance);
            f.fit.level = base_level;
        }

        for (std::size_t p : f.positions) {
            std::optional<Claim>& claim = claims[p];
            if (!claim || f.fit < claim->fit) {
                claim = Claim{f.fit, group, true};
            } else if (f.fit == claim->fit && claim->group != group) {
                claim->sole = false;
            }
        }
    }

    std::vector<Match> out;
    out.reserve(records.size());
    for (std::size_t r = 0; r < records.size(); ++r) {
        const Found& f = found[r];
        if (f.positions.empty()) {
            out.push_back({Match::Unpaired{}});
            continue;
        }
        if (f.positions.size() == 1) {
            // The first pass put a claim on every position it found, so the optional holds a value
            // here.
            const Claim& claim = *claims[f.positions.front()];
            // Records of one group pass this test together, so repeats of the same report are all
            // paired with the same contact.
            if (claim.fit == f.fit && claim.sole && claim.group == groups[r]) {
                out.push_back({Match::Paired{f.positions.front(), f.fit.level == base_level}});
                continue;
            }
        }
        Match::Candidates c;
        c.total = f.positions.size();
        c.positions.assign(f.positions.begin(),
                           f.positions.begin() + static_cast<std::ptrdiff_t>(std::min(c.total, MAX_CANDIDATES)));
        out.push_back({std::move(c)});
    }
    return out;
}

}  // namespace kelvorn::confirmation_match::detail
