#pragma once
// The store's side of sync traffic beyond the bundle's JSON form: the limits of
// one page and the cap on events carried over to the next one. The Store members
// (bundle, merge, merge_page, state_hash, restore_bundle_with_secure_store) are
// declared in store/store.hpp and defined in this folder, above the projection.
#include <cstddef>
#include <span>

#include "model/event.hpp"
#include "sqlite/sqlite.hpp"
#include "store/bundle.hpp"

namespace kelvorn::store {

// The most events a page may carry: the most a collection may hold.
inline constexpr std::size_t MAX_PAGE_EVENTS = 2'000'000;
// Events waiting for a predecessor that one page may hand on to the next.
inline constexpr std::size_t MAX_PENDING_EVENTS = 16'384;

// True when a list of `page` is longer than its table may ever hold (the events
// longer than MAX_PAGE_EVENTS); looks at the lengths alone.
bool page_too_large(const Bundle& page) noexcept;

// More than MAX_PENDING_EVENTS events, or a compact JSON array of them longer
// than 16 MiB, is refused; the size is counted without building the text.
void check_pending_events(std::span<const model::SignedEvent> events);

namespace detail {
// The restore's last step on the new database: it leaves write-ahead logging,
// which checkpoints the log into the file and removes the companions, or fails
// with "could not close the restored write-ahead log".
void leave_write_ahead_log(sqlite::Connection& conn);
}  // namespace detail

}  // namespace kelvorn::store
