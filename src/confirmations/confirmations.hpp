#pragma once
// The QSL state of contacts: which stored confirmation wins per contact and
// channel, whether a winner still fits the contact as it is now, how winners
// are laid over a contact when it is read, and which confirmations an edit
// needs. Confirmations never sit in a contact's own record, so every read and
// every edit of a contact passes through here.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "model/confirmation.hpp"
#include "model/model.hpp"
#include "sqlite/sqlite.hpp"

namespace kelvorn::confirmations {

using Confirmation = model::Confirmation;
// ADIF field name to value, ordered by name.
using Fields = std::map<std::string, std::string>;
// Channel name to that channel's fields, ordered by channel name.
using ChannelFields = std::map<std::string, Fields>;

// ---- channels and matching keys -----------------------------------------------

// The channel that owns an ADIF field (exact, case-sensitive name), or none.
std::optional<std::string_view> channel_of(std::string_view field);

// "station base call|call base call|band|mode slot group|start": what a service
// confirmation was bound to, so a later edit of the contact can be seen.
std::string key(const model::Qso& qso);

// Whether a stored key still fits the contact: calls, band and mode group
// exactly, the start within 30 whole minutes (or equal text when either start is
// not an RFC 3339 date-time).
bool still(std::string_view stored, const model::Qso& qso);
// The same against the contact's key made beforehand.
bool fits(std::string_view stored, std::string_view current_key);

// Binds every unbound service confirmation that has fields to the contact's key.
void bind(std::vector<Confirmation>& list, const model::Qso& qso);

// Takes every confirmation field out of a contact's extra fields (blank ones
// too) and returns the non-blank ones, trimmed, per channel.
ChannelFields split(base::TextMap& fields);
// What split would return, leaving the map as it is.
ChannelFields of_fields(const base::TextMap& fields);

// ---- stored rows and winners --------------------------------------------------

struct Row {
    std::string digest;
    std::string timestamp;
    std::string device;
    Confirmation confirmation;
    base::Uuid qso;
};

struct Winner {
    std::string digest;
    // Every row of the group that nothing replaces, winner included, ascending
    // by (timestamp, device, digest): what the next change of the channel replaces.
    std::vector<std::string> digests;
    std::optional<std::string> matched;
    Fields fields;  // empty: the channel is cleared

    friend bool operator==(const Winner&, const Winner&) = default;
};

// Channel name to its winner, for one contact.
using Winners = std::map<std::string, Winner>;

// Stores the confirmation carried by one admitted confirm event; storing the
// same event again leaves the same row.
void keep(sqlite::Connection& conn, std::string_view digest, const base::Uuid& qso, std::string_view timestamp,
          const base::Uuid& device, const Confirmation& confirmation);

// The winners of every contact, or of one. A contact without rows has no entry.
// One stored row that does not read back fails the whole call.
std::map<base::Uuid, Winners> held(sqlite::Connection& conn, const std::optional<base::Uuid>& qso = std::nullopt);
// The same for every contact, handed over one contact at a time in ascending
// order of its id and dropped after the call, so that a whole log's winners are
// never held at once. Every stored row is read before the first call.
void each_held(sqlite::Connection& conn, const std::function<void(const base::Uuid&, const Winners&)>& each);

// ---- a whole log's rows, read on one thread and parsed on others --------------

// The texts of stored rows as read, none parsed yet: read on the thread that
// owns the connection, parsed on any.
class RowTexts {
public:
    static constexpr std::size_t COLUMNS = 5;

    std::size_t size() const noexcept { return ends_.size() / COLUMNS; }
    bool empty() const noexcept { return ends_.empty(); }
    // Column `column` (digest, contact, timestamp, device, confirmation) of row `row`.
    std::string_view text(std::size_t row, std::size_t column) const noexcept;
    void add(std::string_view column);
    void reserve(std::size_t rows, std::size_t bytes);
    std::size_t bytes() const noexcept { return bytes_.size(); }
    // Forgets the columns of a row not read to its end.
    void drop_partial_row();

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// Reads the texts of every stored row in row order, handing over at most
// `chunk` rows at a time. A column that is not text throws, after every row
// before it has been handed over, so that a caller that parses them elsewhere
// can report their failures first.
void read_row_texts(sqlite::Connection& conn, std::size_t chunk, const std::function<void(RowTexts&&)>& take);

// The rows of `texts`, in order; the first that does not read throws.
std::vector<Row> parse_rows(const RowTexts& texts);

// Every stored row that nothing replaces, ordered by contact, channel and then
// the winner order. Each contact's winners are made from its own rows, so
// different contacts' can be made on different threads at once.
class SortedRows {
public:
    // The rows in lists as they were parsed: joining them into one would hold
    // every row twice for a moment.
    explicit SortedRows(std::vector<std::vector<Row>> rows);

    std::size_t size() const noexcept { return live_.size(); }
    const base::Uuid& contact(std::size_t i) const noexcept { return live_[i]->qso; }
    // The first row whose contact is not below `id`.
    std::size_t lower_bound(const base::Uuid& id) const noexcept;
    // The winners of the contact whose rows begin at `begin`, moved out of its
    // rows (once per contact; its rows are emptied); returns where the next
    // contact's rows begin. Different contacts' may be taken on different
    // threads at once.
    std::size_t take_winners(std::size_t begin, Winners& out);

private:
    std::vector<std::vector<Row>> rows_;
    std::vector<Row*> live_;
};

// The winners that apply to the contact: card winners always, service winners
// while their key still fits. No winners (null) give none.
Winners current(const Winners* winners, const model::Qso& qso);

// Lays the applying winners over the contact's extra fields; a winner replaces
// every field its channel owns, so an empty winner clears the channel.
void overlay(model::Qso& qso, const Winners* winners);
// The same with the contact's key kept in `key`: made there when a bound winner
// first needs it, used as it stands when already made for this contact.
void overlay(model::Qso& qso, const Winners* winners, std::optional<std::string>& key);

// Channels, ascending, whose bound winner with fields no longer fits the contact.
std::vector<std::string> stale(const Winners& winners, const model::Qso& qso);
// The same with the contact's key kept in `key`, as overlay does.
std::vector<std::string> stale(const Winners& winners, const model::Qso& qso, std::optional<std::string>& key);

// The confirmations an edit needs, in channel-table order: one per channel whose
// new fields differ from what holds now (the winner, else the old fields). Each
// replaces the winner's whole group; binding is left to the caller.
std::vector<Confirmation> changes(const ChannelFields& fresh, const Winners* winners, const ChannelFields* old);

// Every stored digest, for the views digest.
std::set<std::string> digests(sqlite::Connection& conn);

}  // namespace kelvorn::confirmations
