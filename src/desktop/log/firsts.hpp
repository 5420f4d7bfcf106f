#pragma once
// The firsts of a log: walking the live contacts in time order, what each
// contact brought that no earlier one had (a DXCC entity, a band or mode on a
// known entity, a grid square, a known square on a new band from 6 m up, a CQ
// zone, a US state, a worked station's reference). `Seen` remembers what has
// been brought; after the walk it also answers what a draft would bring.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/uuid.hpp"
#include "desktop/log/log_cache.hpp"
#include "model/model.hpp"

namespace kelvorn::desktop {

// Contact id to the non-empty list of kinds it brought, in the order news gave them.
using FirstsTable = std::map<base::Uuid, std::vector<std::string>>;

// The square of a locator: trimmed, ASCII upper case, its first four characters
// (a multi-byte character is never split); none below four bytes.
std::optional<std::string> square(std::string_view locator);
// The CQ zone of the field "CQZ": trimmed, an optional "+" and digits, 1 to 40,
// in plain decimal.
std::optional<std::string> zone(const base::TextMap& fields);
// The US state: only on entities 6, 110 and 291, the field "STATE" trimmed and
// ASCII upper case when it is exactly two ASCII letters.
std::optional<std::string> us_state(const model::Qso& qso);

struct ContactColumn;
struct Firsts;

class Seen {
public:
    // Records the keys of one contact.
    void add(const model::Qso& qso);
    // The kinds the contact would bring now; reads only, so a draft may ask.
    std::vector<std::string> news(const model::Qso& qso) const;
    // news, then add: the walk's step, with the contact's keys derived once.
    std::vector<std::string> bring(const model::Qso& qso);

private:
    // The walk over a column fills the sets from what it met, once, at its end.
    friend Firsts firsts(const ContactColumn& column, const ViewList& views);

    struct Keys;  // what one contact is looked up by, derived once
    std::vector<std::string> news(const model::Qso& qso, const Keys& keys) const;
    void add(const model::Qso& qso, Keys&& keys);

    // Pairs are kept as "first\0second": the order of the sets is never read.
    std::unordered_set<std::string> references_;
    std::unordered_set<std::string> entities_;
    std::unordered_set<std::string> entity_bands_;
    std::unordered_set<std::string> entity_modes_;
    std::unordered_set<std::string> squares_;
    std::unordered_set<std::string> square_bands_;
    std::unordered_set<std::string> zones_;
    std::unordered_set<std::string> states_;
};

struct Firsts {
    Seen seen;  // after the whole log
    FirstsTable table;
};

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

// The firsts of the views that have a current contact, walked by (start_utc, id).
Firsts firsts(const ViewList& views);
// The same over the column of `views`.
Firsts firsts(const ContactColumn& column, const ViewList& views);

}  // namespace kelvorn::desktop
