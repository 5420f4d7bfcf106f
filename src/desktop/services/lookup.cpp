// The call-sign lookup of the facade: the cache, the kept directory sessions,
// the parallel search and the completion of its answer from the cache.
#include "desktop/services/lookup.hpp"

#include "base/time.hpp"
#include "claim/claim.hpp"
#include "desktop/desktop.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "lookup/directory.hpp"
#include "lookup/http.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

// An absent profile or cache time is written as null, so the answer has the same five keys whether
// or not anything was found.
void LookupAnswer::write(json::Writer& w) const {
    w.begin_object();
    w.key("profile");
    profile ? profile->write(w) : w.null();
    w.key("cached");
    w.boolean(cached);
    w.key("sources");
    w.begin_object();
    for (const auto& [k, v] : sources) w.member(k, v);
    w.end_object();
    w.key("cached_fields");
    w.begin_array();
    for (const std::string& f : cached_fields) w.string(f);
    w.end_array();
    w.key("cache_observed_at");
    cache_observed_at ? w.string(*cache_observed_at) : w.null();
    w.end_object();
}

// A time ahead of the clock gives a negative age and is not fresh. The upper bound is exclusive:
// an age of 259'199'999 ms still counts, 259'200'000 does not.
bool fresh_lookup(std::string_view observed_at, std::int64_t now_millis) {
    std::int64_t at;
    try {
        at = base::parse_rfc3339(observed_at).unix_millis();
    } catch (const Error&) {
        return false;
    }
    const std::int64_t age = now_millis - at;
    return age >= 0 && age < LOOKUP_CACHE_LIFETIME_MS;
}

namespace {

// The cached record as a sourced profile, none when its profile does not read.
std::optional<lookup::SourcedProfile> sourced(const store::CachedProfile& row) {
    try {
        return lookup::SourcedProfile::from_cache(row.profile, row.sources);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

// Failures of the account list and of the search are held back in `failure` instead of thrown at
// once, because a fresh cached record can still answer. An empty call is refused before the store
// is opened.
LookupAnswer Desktop::lookup(std::string_view call) {
    const std::string base = claim::base_call(unicode::trim(call));
    if (base.empty()) throw Error(i18n::text("podaj znak do wyszukania", "enter a call sign to look up"));

    store::Store store = open();
    const std::int64_t now = clock().now_unix_millis();
    std::optional<lookup::SourcedProfile> cached;
    if (std::optional<store::CachedProfile> row = store.cached_lookup(base)) {
        cached = sourced(*row);
        // From here on a set `cached` means readable and fresh, so the later steps use it without
        // checking its age again.
        if (cached && !fresh_lookup(cached->profile.observed_at, now)) cached.reset();
    }
    const std::string observed_at = base::format_utc_seconds(now);

    // The search's outcome: a merged profile, none, or an error.
    std::optional<lookup::SourcedProfile> found;
    std::optional<Error> failure;
    std::vector<store::LookupAccount> accounts;
    try {
        accounts = store.lookup_accounts();
        if (accounts.empty())
            failure = Error(i18n::text("nie skonfigurowano uzupełniania danych", "data lookup is not set up"));
    } catch (const Error& e) {
        failure = e;
    }
    if (!failure) {
        std::vector<std::shared_ptr<lookup::Lookups>> taken;
        std::optional<Error> password_error;
        {
            // Held while sessions are looked up and created, so two lookups cannot both make one
            // for the same account. The search runs after it is released, on the shared pointers
            // in `taken`.
            std::lock_guard lock(services.lookup_mutex_);
            for (const store::LookupAccount& account : accounts) {
                auto it = services.lookup_sessions_.find(account.secret);
                if (it != services.lookup_sessions_.end()) {
                    taken.push_back(it->second);
                    continue;
                }
                try {
                    auto session = std::make_shared<lookup::Lookups>(account.provider, account.username,
                                                                     store.lookup_password_of(account),
                                                                     services.lookup_client_, monotonic_);
                    services.lookup_sessions_.insert_or_assign(account.secret, session);
                    taken.push_back(std::move(session));
                } catch (const Error& e) {
                    // An account whose session cannot be made is skipped. With two accounts and
                    // one such failure, the search goes on with the other and the error is
                    // dropped.
                    if (!password_error) password_error = e;
                }
            }
        }
        // The account list is not empty here and each account either added a session or raised an
        // error, so no sessions means `password_error` is set.
        if (taken.empty()) {
            failure = std::move(password_error);
        } else {
            try {
                found = lookup::find_parallel(taken, base, observed_at, services.lookup_limit_, monotonic_,
                                             services.lookup_in_flight_);
            } catch (const Error& e) {
                failure = e;
            }
        }
    }

    LookupAnswer answer;
    if (found) {
        try {
            // Stored before the completion below, so that fields borrowed from the older record
            // are not written back as part of this search's result.
            store.cache_lookup(json::parse(json::compact(found->profile)), found->sources);
            prune_lookup_cache(store);
        } catch (const Error&) {
            // The answer stands without the cache.
        }
        if (cached) {
            answer.cached_fields = found->complete_cached(*cached);
            if (!answer.cached_fields.empty()) answer.cache_observed_at = cached->profile.observed_at;
        }
        answer.sources = found->sources;
        answer.profile = std::move(found->profile);
        return answer;
    }
    // Reached when the search found nothing or failed; a fresh record then answers and the failure
    // is not reported. The field names and the time are read before the profile is moved out.
    if (cached) {
        answer.cached = true;
        for (const lookup::SourcedField& f : lookup::SOURCED_FIELDS)
            if (lookup::filled(cached->profile.*f.member)) answer.cached_fields.emplace_back(f.key);
        answer.cache_observed_at = cached->profile.observed_at;
        answer.sources = std::move(cached->sources);
        answer.profile = std::move(cached->profile);
        return answer;
    }
    // Without a failure the search ran and found nothing, which is answered with a null profile,
    // not an error.
    if (failure) throw *failure;
    return answer;
}

// The interval is measured on the monotonic clock, so changes to the wall clock do not disturb it;
// the age of the rows needs wall time.
void Desktop::prune_lookup_cache(store::Store& store) {
    const std::int64_t now = monotonic_();
    {
        std::lock_guard lock(services.lookup_prune_mutex_);
        if (services.lookup_pruned_at_ && now - *services.lookup_pruned_at_ < LOOKUP_PRUNE_INTERVAL_NS) return;
        // Set before the pruning starts: a concurrent lookup returns early, and a prune that
        // throws is not tried again until the interval has passed.
        services.lookup_pruned_at_ = now;
    }
    const std::int64_t wall = clock().now_unix_millis();
    (void)store.prune_lookup_cache([&](const store::CachedProfile& row) {
        std::optional<lookup::SourcedProfile> s = sourced(row);
        // False for a row whose profile does not read, as for a stale one.
        return s && fresh_lookup(s->profile.observed_at, wall);
    });
}

Services::Services(std::shared_ptr<lookup::Http> lookup_client, std::chrono::milliseconds lookup_limit,
                   std::function<void()> after_import)
    : lookup_client_(lookup_client ? std::move(lookup_client) : std::make_shared<lookup::Web>()),
      lookup_limit_(lookup_limit),
      lookup_in_flight_(std::make_shared<lookup::InFlight>()),
      after_import_(std::move(after_import)) {}

// The sessions are swapped out under the lock and released after it, so their destructors do not
// run while it is held. A search under way keeps its own through `taken`; the next lookup makes
// new ones with the password read again.
void Services::forget_lookups() {
    std::map<base::Uuid, std::shared_ptr<lookup::Lookups>> dropped;
    {
        std::lock_guard lock(lookup_mutex_);
        dropped.swap(lookup_sessions_);
    }
}

}  // namespace kelvorn::desktop
