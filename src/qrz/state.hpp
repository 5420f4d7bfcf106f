#pragma once
// The QRZ confirmation state of contacts: which hold a "Y" in a field of a
// confirmation channel, writing and withdrawing QRZ confirmations, and the
// one-time adoption of stored check receipts as confirmations.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uuid.hpp"
#include "model/view.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::qrz {

inline constexpr std::string_view RCVD_CHANNEL = "qrz_rcvd";
inline constexpr std::string_view SENT_CHANNEL = "qrz_sent";
inline constexpr std::string_view RCVD_FIELD = "APP_KELVORN_QRZ_QSL_RCVD";
inline constexpr std::string_view RCVD_DATE_FIELD = "APP_KELVORN_QRZ_QSLRDATE";
inline constexpr std::string_view SENT_FIELD = "QRZCOM_QSO_UPLOAD_STATUS";
inline constexpr std::string_view SENT_DATE_FIELD = "QRZCOM_QSO_UPLOAD_DATE";
inline constexpr std::string_view ADOPTED_KEY = "qrz_receipts_adopted_v1";

// The contacts among `ids` (none: all) whose live view, confirmations laid
// over, has `field` exactly "Y". The overlay lays exactly the channel's
// current winners, so this is the held confirmation itself. At most 64 ids
// are read one view at a time, more read every view once; ids without a view
// are passed over.
std::set<base::Uuid> holding(store::Store& store, const std::optional<std::set<base::Uuid>>& ids,
                             std::string_view channel, std::string_view field);

// Every view of the log, confirmations laid over, read once and then kept
// current by reading only the views changed since: a whole-log comparison asks
// it what the contacts hold instead of reading every view again for each
// write. A rebuilt views table (a new version) is read whole again; the first
// listing stays as it was read, for the callers still pointing into it.
class LogViews {
public:
    explicit LogViews(store::Store& store);
    LogViews(const LogViews&) = delete;
    LogViews& operator=(const LogViews&) = delete;

    // In the order the store lists them, as first read.
    const std::vector<model::QsoView>& first() const noexcept { return first_; }
    // Brings every view up to the store's committed state.
    void refresh(store::Store& store);
    // The current view of `id`, or null when the store holds none.
    const model::QsoView* find(const base::Uuid& id) const;

private:
    void index(const std::vector<model::QsoView>& views);

    std::vector<model::QsoView> first_;
    std::vector<model::QsoView> reread_;
    std::vector<std::shared_ptr<model::QsoView>> changed_;
    // Every current view by id, in id order: callers ask a whole log's ids in
    // that order, so each search walks where the one before did.
    std::vector<std::pair<base::Uuid, const model::QsoView*>> by_id_;
    std::int64_t cursor_ = 0;
    std::optional<base::Uuid> version_;
};

// `holding` over views already read, asked id by id: the same answer as from
// the store at the time they were brought up to date, and a whole log's ids
// need no set of them first.
class Held {
public:
    Held(const LogViews& views, std::string_view field);
    bool contains(const base::Uuid& id) const;

private:
    const LogViews& views_;
    const std::string field_;
};

// Confirms the contacts of `confirm` that hold no QRZ confirmation (bound to
// their current key, dated `date`) and withdraws it from those of `withdraw`
// that hold one; the number of events written. An id of `confirm` without a
// view fails the whole call before anything is written.
std::size_t record(store::Store& store, const std::vector<base::Uuid>& confirm,
                   const std::vector<base::Uuid>& withdraw, std::string_view date);
// The same, asking `views` (brought up to date first) instead of reading the
// views again.
std::size_t record(store::Store& store, LogViews& views, const std::vector<base::Uuid>& confirm,
                   const std::vector<base::Uuid>& withdraw, std::string_view date);
// What that call writes, as pairs for Store::confirm_contacts, asking `views`
// as they stand.
std::vector<std::pair<base::Uuid, model::Confirmation>> record_pairs(store::Store& store, const LogViews& views,
                                                                     const std::vector<base::Uuid>& confirm,
                                                                     const std::vector<base::Uuid>& withdraw,
                                                                     std::string_view date);

// Once per logbook: the receipts that say QRZ confirmed a contact that has not
// changed since become confirmations dated by their check's day.
void adopt_receipts(store::Store& store);

}  // namespace kelvorn::qrz
