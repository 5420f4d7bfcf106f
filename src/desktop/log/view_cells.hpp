#pragma once
// The whole-log data the log view computes at most once per log cache value:
// the confirmation marks and the contact-history index (the firsts have their
// own cell in LogCache). Each piece is built by its first caller, outside the
// log-cache mutex, while concurrent callers wait; a computation that throws
// leaves its cell empty for the next caller.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/log/contact_column.hpp"
#include "desktop/log/log_cache.hpp"
#include "qrz/statuses.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::desktop {

class Desktop;

// Positions in LogCache::views of the live contacts (those with a current
// contact), ascending, so cache order.
using PositionList = std::vector<std::uint32_t>;

// A later cache value that shares most views with the one an index was made
// for patches a copy of it instead of walking the whole log, or shares it.
struct HistoryIndex {
    // claim::base_call of the contact's call.
    std::unordered_map<std::string, PositionList> by_base_call;
    // The contact's DXCC entity in decimal: a non-blank DXCC field read with
    // rules::dxcc (nothing when that reads no entity), else the entity of its call.
    std::unordered_map<std::string, PositionList> by_entity;
};

// The value form's text (json::to_text of json::to_value) of every live view
// with a locator, the rows map_rows answers with, by position in
// LogCache::views; null elsewhere. A later cache value takes the texts of the
// views it shares with this one.
struct RowTexts {
    std::shared_ptr<const ViewList> built_from;
    std::vector<std::shared_ptr<const std::string>> at;
    // The same texts as views into them (a null view for none): a request that only
    // points at a text reads this flat array, not each text's own block.
    std::vector<std::string_view> view_at;
};

// The stations map_rows groups the located contacts into, of one cache value:
// every live view (neither deleted nor in conflict) with a non-empty locator,
// in the answer's order, so that a request only walks them instead of hashing
// and sorting the log again. A later cache value patches the order of the one
// it shares most views with.
struct MapStations {
    // Where each located position stands and under which call and grid: a
    // later value whose changed views keep their place, call and grid (a
    // card, a comment) shares it rather than copying it.
    struct Layout {
        // Positions in LogCache::views, by (call, locator in grid case, position).
        std::vector<std::uint32_t> order;
        // Whether order[i] begins a station: another call or grid than order[i - 1].
        std::vector<std::uint8_t> starts;
        // By position: the locator in grid case and the call (empty where the view
        // is not in the order), which the answer is written from without its view.
        std::vector<std::string> grid, call;
        // By index in `order`: the call and the grid of that position. The answer
        // is written in this order, so it reads these in sequence rather than
        // all over the arrays above.
        std::vector<std::string> order_call, order_grid;
    };
    std::shared_ptr<const ViewList> built_from;
    std::shared_ptr<const Layout> layout;
    // By position: bit c set when rules::CHANNELS[c] confirms the contact by its
    // own fields alone (no sources).
    std::vector<std::uint8_t> field_channels;
    // By index in the layout's order: the field channels and the row's text
    // (RowTexts' view, null for none) of that position, read in sequence too.
    std::vector<std::uint8_t> order_channels;
    std::vector<std::string_view> order_text;
    // Keeps the texts order_text points into.
    std::shared_ptr<const RowTexts> texts;
};


// The confirmation marks of one cache value, by id and by position.
struct CachedMarks {
    qrz::Marks by_id;
    // The marks of the view at each position of LogCache::views; null for none.
    std::vector<const std::vector<std::string>*> at;

    std::span<const std::string> of(std::size_t position) const {
        const std::vector<std::string>* m = at[position];
        return m ? std::span<const std::string>(*m) : std::span<const std::string>();
    }
};

// What the "Plik" marks of a cache value follow: the value itself (its views
// version and cursor, which every view change and every purge moves) and the
// row counts of the tables claim::proofs reads whole, which only grow.
struct FileMarksKey {
    base::Uuid version;
    std::int64_t cursor = 0;
    std::array<std::int64_t, 4> rows{};  // claims, proofs, grants, revocations

    friend bool operator==(const FileMarksKey&, const FileMarksKey&) = default;
};

// The facade's "Plik" marks: the contacts of the current proofs, for the last
// key asked. Callers with that key wait for one computation; a computation that
// throws leaves nothing and the next caller computes again.
class FileMarks {
public:
    using Proven = std::shared_ptr<const std::set<base::Uuid>>;
    Proven get(const FileMarksKey& key, const std::function<std::set<base::Uuid>()>& compute);

private:
    struct Slot {
        FileMarksKey key;
        std::mutex mutex;
        std::condition_variable done;
        bool computing = false;
        Proven value;
    };
    std::mutex mutex_;
    std::shared_ptr<Slot> last_;
};
// The programs' log state of one cache value (program_log.hpp).
struct ProgramState;
// The duplicate keys of one cache value's live contacts, which every import
// into that log looks its records up in (slots_files.cpp).
struct LogKeys;

struct ViewCells {
    std::once_flag column_once;
    std::shared_ptr<const ContactColumn> column;
    std::once_flag marks_once;
    std::shared_ptr<const CachedMarks> marks;
    // The marks with "Plik" added, for the key they were made with.
    std::mutex with_files_mutex;
    std::optional<FileMarksKey> with_files_key;
    std::shared_ptr<const CachedMarks> with_files;
    std::once_flag history_once;
    std::shared_ptr<const HistoryIndex> history;
    std::once_flag row_texts_once;
    std::shared_ptr<const RowTexts> row_texts;
    std::once_flag map_stations_once;
    std::shared_ptr<const MapStations> map_stations;
    // The programs' log state, for the marks it was made from: a proof, a grant
    // or a revocation gives the same cache value other marks (cached_marks), and
    // the state follows them. Callers wait under the mutex for one computation.
    std::mutex program_state_mutex;
    std::shared_ptr<const CachedMarks> program_state_marks;
    std::shared_ptr<const ProgramState> program_state;
    std::once_flag log_keys_once;
    std::shared_ptr<const LogKeys> log_keys;
};

// The marks of the cached views as qrz::statuses_among gives them: "QRZ" once
// per cache value, "Plik" from the proofs claim::proofs lists on `store`, kept
// by the facade while nothing they follow changed.
std::shared_ptr<const CachedMarks> cached_marks(Desktop& desktop, const LogCache& log, store::Store& store);
// The "QRZ" marks of the cached views alone.
std::shared_ptr<const CachedMarks> cached_marks(const LogCache& log);

std::shared_ptr<const HistoryIndex> history_index(const LogCache& log);

std::shared_ptr<const RowTexts> row_texts(const LogCache& log);
std::shared_ptr<const MapStations> map_stations(const LogCache& log);
// The value form's text of one view, as RowTexts holds it.
std::string value_form_text(const model::QsoView& view);

// The entity a contact is counted for by the history: see HistoryIndex::by_entity.
std::optional<std::string> history_entity(const model::Qso& qso);

}  // namespace kelvorn::desktop
