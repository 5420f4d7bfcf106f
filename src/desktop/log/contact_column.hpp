#pragma once
// The contact column, what the whole-log walks read of every view, and the
// helpers it shares with the other cells of a cache value. The firsts walk it
// (firsts.cpp, which builds it beside the keys the walk shares) and the log
// view keeps it as a cell (view_cells.cpp): both include this, neither the
// other's header.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/log/log_cache.hpp"
#include "model/model.hpp"

namespace kelvorn::desktop {

// How often each piece was computed in this process: the suite counts them.
struct ComputeCounts {
    std::atomic<std::uint64_t> firsts{0};
    std::atomic<std::uint64_t> marks{0};
    std::atomic<std::uint64_t> history{0};
    std::atomic<std::uint64_t> row_texts{0};
    std::atomic<std::uint64_t> map_stations{0};
    std::atomic<std::uint64_t> column{0};
    // claim::proofs listed for the "Plik" marks.
    std::atomic<std::uint64_t> file_marks{0};
    std::atomic<std::uint64_t> program_state{0};
};
ComputeCounts& compute_counts();

// The field of a contact's activity, as the maps of its fields are searched.
inline const std::string ACTIVITY_ID = "APP_KELVORN_ACTIVITY_ID";
// The value of "APP_KELVORN_ACTIVITY_ID", or the empty text.
std::string_view activity_of(const model::Qso& qso);

// What the whole-log walks (the firsts, the log's totals) read of every view,
// as numbers in one flat array by position in LogCache::views: a walk then
// touches a few bytes per contact rather than each view's contact and its
// texts, which in a large log lie all over the heap. Texts stand as indices
// into `words`, which a patched column shares with the one it was patched
// from as long as no new text comes.
struct ContactColumn {
    struct Words {
        std::vector<std::string> bands, modes, submodes;  // as written
        // The activity's id (empty when none) and name, as written.
        std::vector<std::string> activities, activity_names;
        // As the firsts key them: the entity in decimal, the square, the state.
        std::vector<std::string> entities, squares, states;
        // A remote reference's key (upper-case program and code) and its upper-case program.
        std::vector<std::string> references, programs;
        // The remote references of one contact in its order, repeats kept.
        std::vector<std::vector<std::uint32_t>> reference_lists;

        std::unordered_map<std::string, std::uint32_t> band_ids, mode_ids, submode_ids, activity_ids,
            activity_name_ids, entity_ids, square_ids, state_ids, reference_ids;
        std::map<std::vector<std::uint32_t>, std::uint32_t> list_ids;
    };
    struct Entry {
        // leading_word of start_utc from bytes 0 and 8, and its size (255 for any longer).
        std::uint64_t start_high = 0, start_low = 0;
        std::uint32_t band = 0, mode = 0, submode = 0, activity = 0;  // indices in words
        // 1 + the index in words; 0 for none.
        std::uint32_t entity = 0, square = 0, state = 0, references = 0, activity_name = 0;
        std::uint8_t zone = 0;  // 1 to 40; 0 for none
        std::uint8_t start_size = 0;
        // Bit c set when rules::CHANNELS[c] confirms the contact by its fields alone (no sources).
        std::uint8_t field_channels = 0;
        bool located = false;  // a locator is written
        bool live = false;  // the view has a current contact; nothing else is set otherwise
    };

    std::shared_ptr<const ViewList> built_from;
    std::shared_ptr<const Words> words;
    std::vector<Entry> at;
};

// The column of `views`; from `previous` (a column of an earlier list) when few
// positions hold other views than there, reading only those. `built_from` is
// left for the caller.
ContactColumn column_of(const ViewList& views, const ContactColumn* previous = nullptr);

// The contact column of the cached views patched from the
// facade's last one.
std::shared_ptr<const ContactColumn> contact_column(const LogCache& log);

// The positions whose view differs from the one at that place of `old` (the
// same object, as views are immutable); none when too many differ for a patch
// to pay.
std::optional<std::vector<std::uint32_t>> changed_since(const ViewList& old, const ViewList& views);
// Eight bytes of a text from `from` as a big-endian word, past its end read as
// zero bytes: where two texts' words differ, the texts compare the same way
// (equal words say nothing). Sorts compare these before the texts themselves.
std::uint64_t leading_word(std::string_view text, std::size_t from = 0) noexcept;

}  // namespace kelvorn::desktop
