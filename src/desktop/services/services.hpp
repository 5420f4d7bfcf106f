#pragma once
// The confirmation and lookup services' runtime state in one facade: the
// call-sign lookup's transport, its kept directory sessions and running
// searches, and the last QRZ comparison the import takes from. The lookup
// itself reads the facade's store and clock and is its member (lookup.cpp).
//
// Locking: each mutex is held only to copy or replace a value. The sessions'
// lock may take the secure store's inside it, never the other way round.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/uuid.hpp"
#include "desktop/services/qrz_held.hpp"

namespace kelvorn::lookup {
class Http;
class Lookups;
struct InFlight;
}  // namespace kelvorn::lookup

namespace kelvorn::desktop {

class Services {
public:
    // `lookup_client` none: lookup::Web; `after_import` is the suite's pause
    // point of qrz_import_missing (Seams::after_import).
    Services(std::shared_ptr<lookup::Http> lookup_client, std::chrono::milliseconds lookup_limit,
             std::function<void()> after_import);
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // The directories' transport, made once with the facade.
    const std::shared_ptr<lookup::Http>& lookup_client() const noexcept { return lookup_client_; }
    // Drops every kept directory session; a search running keeps its own.
    void forget_lookups();

    // The last QRZ comparison's record lists (qrz_compare, qrz_import_missing).
    QrzHeld qrz_comparison;
    // The suite's pause point of qrz_import_missing (Seams::after_import).
    void after_import() const {
        if (after_import_) after_import_();
    }

private:
    friend class Desktop;

    const std::shared_ptr<lookup::Http> lookup_client_;
    const std::chrono::milliseconds lookup_limit_;
    // The kept sessions keyed by their password entry.
    std::mutex lookup_mutex_;
    std::map<base::Uuid, std::shared_ptr<lookup::Lookups>> lookup_sessions_;
    // The running searches, which the facade's destructor waits for.
    const std::shared_ptr<lookup::InFlight> lookup_in_flight_;
    // When the cache was last pruned (monotonic ns).
    std::mutex lookup_prune_mutex_;
    std::optional<std::int64_t> lookup_pruned_at_;
    std::function<void()> after_import_;
};

}  // namespace kelvorn::desktop
