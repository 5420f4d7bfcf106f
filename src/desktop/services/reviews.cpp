/*
 * Stores one report per confirmation service in the logbook's meta table and reads it back with
 * the number of entries that ask for a decision. That number is not stored: each read works it out
 * again from the answer, so a caller that rewrites the answer has no count to maintain. The total
 * over the services goes through the same read.
 */
#include "desktop/services/reviews.hpp"

#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace {

std::string key_of(std::string_view service) { return "review:" + std::string(service); }

std::uint64_t length_of(const json::Value& answer, std::string_view key) {
    const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
    return v && v->is_array() ? v->as_array().size() : 0;
}

}  // namespace

void keep_review(store::Store& store, base::Clock& clock, std::string_view service, const json::Value& answer) {
    const std::int64_t ms = clock.now_unix_millis();
    // Division truncates toward zero, so a time before 1970 with a remainder needs one less to
    // round down: -1500 ms gives -1 - 1 = -2, while -2000 ms stays -2.
    const std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    json::Value report = json::Value::object();
    report.set("answer", answer);
    report.set("at", json::Value(seconds));
    store::set_meta(store.connection(), key_of(service), report);
}

std::uint64_t review_count(std::string_view service, const json::Value& answer) {
    if (service == "qrz") {
        std::uint64_t n = 0;
        // The records the log lacks count by this number, not by the length of a list, so code
        // that empties "not_in_log" must also set it to 0.
        if (const json::Value* v = answer.is_object() ? answer.find("not_in_log_count") : nullptr)
            if (v->is_u64()) n = v->as_u64();
        for (std::string_view key : {"near", "close", "ambiguous_list", "same_day", "missing_closest", "unreadable_list"})
            n += length_of(answer, key);
        return n;
    }
    if (service == "lotw")
        return length_of(answer, "unpaired") + length_of(answer, "loose") + length_of(answer, "unreadable") +
               length_of(answer, "ambiguous");
    if (service == "eqsl")
        return length_of(answer, "unpaired") + length_of(answer, "loose") + length_of(answer, "rejected") +
               length_of(answer, "ambiguous");
    return 0;
}

std::optional<KeptReview> kept_review(store::Store& store, std::string_view service) {
    const std::optional<json::Value> stored =
        store::get_json<json::Value>(store.connection(), store::Table::meta, key_of(service));
    if (!stored) return std::nullopt;
    // From here on a report exists: one that is not an object still returns a value, with time 0,
    // a null answer and count 0.
    KeptReview r;
    if (stored->is_object()) {
        if (const json::Value* at = stored->find("at"); at && at->is_integer()) {
            const json::Integer& i = at->as_integer();
            // An unsigned value above the signed maximum, such as 2^63, is skipped and leaves r.at
            // at 0.
            if (i.negative || i.bits <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                r.at = at->as_i64();
        }
        if (const json::Value* answer = stored->find("answer")) r.answer = *answer;
    }
    r.count = review_count(service, r.answer);
    return r;
}

std::uint64_t review_total(store::Store& store) {
    std::uint64_t total = 0;
    for (std::string_view service : {"lotw", "eqsl", "qrz"}) {
        try {
            if (const auto r = kept_review(store, service)) total += r->count;
        } catch (const Error&) {
            // A report that cannot be read asks for nothing.
        }
    }
    return total;
}

}  // namespace kelvorn::desktop
