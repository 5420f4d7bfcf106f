#pragma once
// The two tests of a LogFilter over one contact view, and the membership test
// the facet choices share. A FilterTest is built once per request: it holds the
// query lower-cased and the ids as a hash set, and a buffer the query search
// reuses, so one instance serves one thread.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "desktop/log/firsts.hpp"
#include "desktop/log/log_records.hpp"
#include "model/view.hpp"
#include "qrz/statuses.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::store {
class Store;
}  // namespace kelvorn::store

namespace kelvorn::desktop {

// True for an empty list, else when an element equals `text` with A-Z and a-z
// taken as the same (every other byte compared as it is).
bool among(std::span<const std::string> list, std::string_view text);
// The separator of a mode and its submode in a mode choice: "MFSK · FT4".
inline constexpr std::string_view SUBMODE_SEPARATOR = " \xC2\xB7 ";
// Whether a mode choice takes the contact: empty takes every contact; a choice
// takes it when it names its mode (whatever its submode), or its mode and
// submode apart by SUBMODE_SEPARATOR; ASCII case is not told apart.
bool among_modes(std::span<const std::string> list, const model::Qso& qso);

// Byte equality with A-Z and a-z taken as the same.
using unicode::equal_ascii_nocase;


// A hash for unordered maps keyed by text that are searched with string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct UuidHash {
    std::size_t operator()(const base::Uuid& id) const noexcept;
};

class FilterTest {
public:
    explicit FilterTest(const LogFilter& filter);

    // The test on what a list shows (never bands, modes or activities).
    bool keeps_shown(const model::QsoView& view, const model::Qso* shown, const FirstsTable& firsts,
                     const qrz::Marks& marks);
    // The full test on the view's current contact.
    bool keeps(const model::QsoView& view, const FirstsTable& firsts, const qrz::Marks& marks);

    // Whether the shown contact passes the band, mode and activity choices.
    bool in_facets(const model::Qso& qso) const;

    // Whether the filter asks for nothing, so that keeps() holds for every
    // view that is neither deleted nor in conflict: a whole-log export then
    // reads no contact to filter it.
    bool keeps_every_current() const noexcept;
    // Whether keeps_shown() holds for every view that is neither deleted nor in
    // conflict (the band, mode and activity choices aside).
    bool keeps_every_shown() const noexcept;

    const LogFilter& filter() const noexcept { return filter_; }

private:
    bool finds(const model::Qso& qso);

    const LogFilter& filter_;
    std::string query_;  // trimmed, lower case; empty: no query
    std::unordered_set<base::Uuid, UuidHash> ids_;
    std::string buffer_;
};

// The one-shot forms, for callers with a single view.
bool keeps_shown(const LogFilter& filter, const model::QsoView& view, const model::Qso* shown,
                 const FirstsTable& firsts, const qrz::Marks& marks);
bool keeps(const LogFilter& filter, const model::QsoView& view, const FirstsTable& firsts, const qrz::Marks& marks);

class Desktop;
struct LogCache;

// The firsts a filter needs: only "only new" reads them (an empty table
// otherwise), and after every write they cost a walk of the whole log in time order.
std::shared_ptr<const Firsts> firsts_for(const LogCache& log, const LogFilter& filter);

// The views of `log` that Desktop::resolve gives for `filter`, in the same
// order, as pointers that `log` keeps alive: a whole log is filtered without
// a reference count for every view.
std::vector<const model::QsoView*> kept_views(Desktop& desktop, store::Store& store, const LogCache& log,
                                              const LogFilter& filter);

}  // namespace kelvorn::desktop
