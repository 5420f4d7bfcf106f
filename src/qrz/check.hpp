#pragma once
// Checking chosen contacts against the QRZ logbook of their station call,
// uploading what QRZ lacks, and the sent marks.
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "json/writer.hpp"
#include "model/view.hpp"
#include "qrz/accounts.hpp"
#include "qrz/state.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::qrz {

class Http;

inline constexpr std::size_t CHECK_LIMIT = 250;
// The budget of one check's downloads, in milliseconds.
inline constexpr std::int64_t CHECK_BUDGET_MS = 600'000;

struct Outcome {
    base::Uuid id;
    std::string call;    // as logged
    std::string status;  // "confirmed", "waiting", "missing" or "error"
    std::optional<std::string> error;

    // {"call", "error", "id", "status"}: "error" always there, null without one.
    void write(json::Writer& w) const;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The check of 1 to 250 contacts, each judged on its own; with `upload` the
// contacts QRZ lacks are sent with INSERT. "Today", the receipts' times and
// the budget's deadline come from `clock`.
std::vector<Outcome> run(store::Store& store, Http& transport, const std::vector<base::Uuid>& ids, bool upload,
                         base::Clock& clock);
// run with upload over consecutive batches of 250; the first failing batch's
// error is the result.
std::vector<Outcome> send(store::Store& store, Http& transport, const std::vector<base::Uuid>& ids,
                          base::Clock& clock);
// Sent marks dated `date` for the contacts that hold none; the events written.
std::size_t mark_sent(store::Store& store, const std::vector<base::Uuid>& ids, std::string_view date);
// The same, asking `views` (brought up to date first) instead of reading the
// views again.
std::size_t mark_sent(store::Store& store, LogViews& views, const std::vector<base::Uuid>& ids, std::string_view date);
// What that call writes, as pairs for Store::confirm_contacts, asking `views`
// as they stand.
std::vector<std::pair<base::Uuid, model::Confirmation>> sent_pairs(const LogViews& views,
                                                                   const std::vector<base::Uuid>& ids,
                                                                   std::string_view date);

// The views (confirmations laid over) among `ids` (none: all) of a live
// contact whose station call (ASCII upper case, untrimmed) has an account and
// that holds no QRZCOM_QSO_UPLOAD_STATUS "Y".
std::size_t waiting(const Accounts& accounts, std::span<const model::QsoView* const> views,
                    const std::optional<std::set<base::Uuid>>& ids);
std::size_t waiting(store::Store& store, const std::optional<std::set<base::Uuid>>& ids);

// The strict "%Y-%m-%d" day of a start text, as days since 1970-01-01.
std::optional<std::int64_t> day_of(std::string_view start_utc);

}  // namespace kelvorn::qrz
