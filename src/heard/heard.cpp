/*
 * Turns the JSON bodies of two spot feeds into one list of rows. read fetches each source in turn
 * and hands the body to pota or wwff, which pull members out of each item with text, let kept
 * decide whether the spot stays and shape it with row_of. merge then sorts and folds the rows of
 * the feeds that worked. A bad item is dropped without a word, while a feed that fails as a whole
 * becomes an entry in failed. No state outlives a call, and one value of now judges every feed of
 * a read.
 */
#include "heard/heard.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "lookup/http.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::heard {

namespace {

// read_source casts the result of read_enum over this list straight to Source, so the names must
// stand in the order of the enum's values.
constexpr std::string_view SOURCE_NAMES[] = {"pota", "wwff"};
// Inclusive: a spot 3600 seconds old is kept, one of 3601 is dropped.
constexpr std::int64_t MAX_AGE_SECONDS = 3600;
constexpr std::uint64_t FOLD_HZ = 1000;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

using unicode::equal_ascii_nocase;


// A run of exactly "qrt" among the runs of ASCII letters and digits.
bool says_qrt(std::string_view comment) noexcept {
    // Whole runs are compared, so "QRT, tnx" and "going qrt" match while "qrtx" and "qrt2" do not.
    // A byte outside ASCII ends a run like a space does.
    std::size_t i = 0;
    while (i < comment.size()) {
        auto word = [](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (!word(comment[i])) {
            ++i;
            continue;
        }
        // comment[i] is a word character here, so end lands at least one past i and the outer loop
        // always advances.
        std::size_t end = i;
        while (end < comment.size() && word(comment[end])) ++end;
        if (equal_ascii_nocase(comment.substr(i, end - i), "qrt")) return true;
        i = end;
    }
    return false;
}

// "%Y-%m-%dT%H:%M:%S" with an optional fraction and nothing after it, taken as UTC.
std::optional<std::int64_t> pota_time(std::string_view t) {
    // A 'd' stands for any digit and every other character for itself. Only the shape is tested
    // here: month 13 gets through and is left to parse_rfc3339.
    constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd";
    if (t.size() < SHAPE.size()) return std::nullopt;
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const bool ok = SHAPE[i] == 'd' ? is_digit(t[i]) : t[i] == SHAPE[i];
        if (!ok) return std::nullopt;
    }
    std::string_view rest = t.substr(SHAPE.size());
    if (!rest.empty()) {
        // A lone "." needs at least one digit after it. A text that already ends in "Z" or an
        // offset is refused here too, so the "Z" added below is never a second zone.
        if (rest.front() != '.' || rest.size() < 2) return std::nullopt;
        for (char c : rest.substr(1))
            if (!is_digit(c)) return std::nullopt;
    }
    try {
        // A refused date becomes "no time", which makes kept drop this one spot instead of failing
        // the whole feed.
        return base::parse_rfc3339(std::string(t) + "Z").unix_seconds;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Only a JSON integer counts as a time; a string or a fraction gives none, and kept then drops the
// spot.
std::optional<std::int64_t> wwff_time(const json::Value& item) {
    const json::Value* v = item.is_object() ? item.find("spot_time") : nullptr;
    if (!v || !v->is_integer()) return std::nullopt;
    const json::Integer& i = v->as_integer();
    // The bits of a negative number already hold its signed pattern, so the cast below restores
    // it. A non-negative number above INT64_MAX would turn negative in that cast and is refused
    // first.
    if (!i.negative && i.bits > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(i.bits);
}

// The array of a feed body, or the feed's failure over the reader's own.
json::Array items_of(std::string_view body, std::string_view feed) {
    try {
        json::Value v = json::parse(body);
        if (!v.is_array()) throw Error(json::msg::invalid_type(json::msg::unexpected(v), "a sequence"));
        return std::move(v.as_array());
    } catch (const Error& e) {
        // The type error thrown above is caught here as well, so a body that does not parse and
        // one that is not an array both carry the feed name outermost.
        throw Error(std::string(feed), e);
    }
}

std::optional<HeardReference> reference(std::string_view program, const json::Value& item, std::string_view code_key,
                                        std::string_view name_key) {
    // Upper case lets merge find equal codes by plain comparison, whichever feed they came from.
    std::string code = unicode::to_upper(text(item, code_key));
    // A spot without a code still becomes a row, just with no reference.
    if (code.empty()) return std::nullopt;
    return HeardReference{std::string(program), std::move(code), text(item, name_key)};
}

// The members both feeds fill alike, of a spot the keep test kept.
Heard row_of(std::string call, Kept kept, const json::Value& item, std::optional<HeardReference> ref) {
    // place and comment stay empty here, because the feeds keep them under different members and
    // the callers fill them.
    Heard h;
    h.call = std::move(call);
    h.frequency_hz = kept.frequency_hz;
    h.band = std::move(kept.band);
    h.mode = unicode::to_upper(text(item, "mode"));
    h.at = kept.at;
    if (ref) h.references.push_back(std::move(*ref));
    return h;
}

}  // namespace

Source read_source(json::Input& in) { return static_cast<Source>(in.read_enum(SOURCE_NAMES)); }

std::vector<Source> read_sources(json::Input& in) {
    std::vector<Source> out;
    json::read_list(in, [&] { out.push_back(read_source(in)); });
    return out;
}

std::string_view name_of(Source source) noexcept { return source == Source::pota ? "POTA" : "WWFF"; }

std::string feed_url(Source source) {
    const std::string host = source == Source::pota ? http::pota_host() : http::wwff_host();
    // The empty result is what read tests to report the source as not configured without asking
    // anything.
    if (host.empty()) return {};
    return "https://" + host + std::string(source == Source::pota ? POTA_FEED_PATH : WWFF_FEED_PATH);
}

std::string not_configured(Source source) {
    return i18n::format("ta wersja programu nie ma adresu usługi spotów {}",
                        "the {} spot service is not configured in this build", name_of(source));
}

void HeardReference::write(json::Writer& w) const {
    w.begin_object();
    w.member("program", program);
    w.member("code", code);
    w.member("name", name);
    w.end_object();
}

// No member is skipped for being empty: a row without a reference still writes its "references"
// array.
void Heard::write(json::Writer& w) const {
    w.begin_object();
    w.member("call", call);
    w.key("frequency_hz");
    w.u64(frequency_hz);
    w.member("band", band);
    w.member("mode", mode);
    w.key("at");
    w.i64(at);
    w.key("references");
    w.begin_array();
    for (const HeardReference& r : references) r.write(w);
    w.end_array();
    w.member("place", place);
    w.member("comment", comment);
    w.end_object();
}

void Failed::write(json::Writer& w) const {
    w.begin_object();
    w.member("source", source);
    w.member("error", error);
    w.end_object();
}

void HeardSpots::write(json::Writer& w) const {
    w.begin_object();
    w.key("spots");
    w.begin_array();
    for (const Heard& h : spots) h.write(w);
    w.end_array();
    w.key("failed");
    w.begin_array();
    for (const Failed& f : failed) f.write(w);
    w.end_array();
    w.key("at");
    w.i64(at);
    w.end_object();
}

std::string text(const json::Value& item, std::string_view member) {
    // An item that is not an object has no members, so all its texts are "" and kept drops it for
    // want of a frequency. That is how a bad item passes through without an exception.
    const json::Value* v = item.is_object() ? item.find(member) : nullptr;
    if (!v) return {};
    if (v->is_string()) return std::string(unicode::trim(v->as_string()));
    if (v->is_integer()) {
        const json::Integer& i = v->as_integer();
        // The bits of a negative number are read back as signed: -5 is held as 2^64 - 5 and
        // printed as "-5".
        return i.negative ? std::to_string(static_cast<std::int64_t>(i.bits)) : std::to_string(i.bits);
    }
    if (v->is_float()) return json::msg::float_text(v->as_f64());
    return {};
}

std::optional<std::uint64_t> frequency_of(std::string_view khz) noexcept {
    // From the text itself, never through the C library's locale: under a
    // locale with a decimal comma strtod would read "14074.5" as 14074.
    std::string_view t = unicode::trim(khz);
    // std::from_chars takes no leading plus, so one is removed; "++7150" still fails below.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole text must be used up: "14074.5 kHz" and "14074,5" are refused rather than read as
    // far as they go.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    // from_chars also reads "inf" and "nan", which are turned away here together with zero and
    // negative values.
    if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
    // "14074.5" gives 14074500. A tiny value such as "0.0004" rounds to 0 Hz and is left to the
    // band test in kept.
    const double hz = std::round(value * 1000.0);
    // The constant is 2^64. Casting a double that large to a 64-bit integer is undefined, so the
    // cap comes before the cast; it also catches a product that overflowed to infinity.
    if (!(hz < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<std::uint64_t>(hz);
}

std::optional<Kept> kept(std::string_view call, std::optional<std::uint64_t> frequency_hz,
                         std::optional<std::int64_t> at, std::string_view comment, std::int64_t now) {
    if (!frequency_hz) return std::nullopt;
    const std::optional<std::string_view> band = bands::for_frequency(*frequency_hz);
    if (!band) return std::nullopt;
    if (!at) return std::nullopt;
    if (call.empty()) return std::nullopt;
    // A time ahead of now passes; an age that does not fit 64 bits is stale.
    if (*at < now) {
        // With at before now the true age is positive, but for a time near INT64_MIN it can exceed
        // 64 bits, hence the checked subtraction.
        std::int64_t age = 0;
        if (__builtin_sub_overflow(now, *at, &age) || age > MAX_AGE_SECONDS) return std::nullopt;
    }
    if (says_qrt(comment)) return std::nullopt;
    return Kept{std::string(*band), *frequency_hz, *at};
}

std::vector<Heard> pota(std::string_view body, std::int64_t now) {
    std::vector<Heard> out;
    for (const json::Value& item : items_of(body, "POTA")) {
        // Only a JSON true drops the item; a missing member or one of another type does not.
        if (const json::Value* invalid = item.is_object() ? item.find("invalid") : nullptr;
            invalid && invalid->is_bool() && invalid->as_bool())
            continue;
        // An integer of zero or below means dropped: 0 and -3 go, 120 stays. A missing or
        // non-integer value does not count against the spot.
        if (const json::Value* expire = item.is_object() ? item.find("expire") : nullptr;
            expire && expire->is_integer() && (expire->as_integer().negative || expire->as_u64() == 0))
            continue;
        // merge groups rows by the exact call, so both feeds upper-case it.
        std::string call = unicode::to_upper(text(item, "activator"));
        std::string comment = text(item, "comments");
        std::optional<Kept> k = kept(call, frequency_of(text(item, "frequency")), pota_time(text(item, "spotTime")),
                                     comment, now);
        if (!k) continue;
        Heard h = row_of(std::move(call), std::move(*k), item, reference("POTA", item, "reference", "name"));
        h.place = text(item, "locationDesc");
        // The row loses its comment only after kept has searched it for QRT. The empty comment can
        // later be filled by merge from another row of the same station.
        h.comment = equal_ascii_nocase(text(item, "source"), "rbn") ? std::string() : std::move(comment);
        out.push_back(std::move(h));
    }
    return out;
}

std::vector<Heard> wwff(std::string_view body, std::int64_t now) {
    std::vector<Heard> out;
    for (const json::Value& item : items_of(body, "WWFF")) {
        std::string call = unicode::to_upper(text(item, "activator"));
        std::string remarks = text(item, "remarks");
        std::optional<Kept> k =
            kept(call, frequency_of(text(item, "frequency_khz")), wwff_time(item), remarks, now);
        if (!k) continue;
        Heard h = row_of(std::move(call), std::move(*k), item, reference("WWFF", item, "reference", "reference_name"));
        // Here the mark is looked for inside the remarks, in any case and at any place, and it
        // empties the whole comment.
        const bool rbn = unicode::ascii_lower(remarks).find("via rbn") != std::string::npos;
        h.comment = rbn ? std::string() : std::move(remarks);
        out.push_back(std::move(h));
    }
    return out;
}

std::vector<Heard> merge(std::vector<std::vector<Heard>> feeds) {
    std::vector<Heard> joined;
    for (auto& feed : feeds)
        for (Heard& h : feed) joined.push_back(std::move(h));
    // Rows with equal times keep the order of the feeds, so on a tie the row of the earlier feed
    // becomes the kept one.
    std::stable_sort(joined.begin(), joined.end(), [](const Heard& a, const Heard& b) { return a.at > b.at; });

    std::vector<Heard> kept_rows;
    // The kept rows of each call in kept order: the first of them within
    // 1,000 Hz is the first such row of the whole walk.
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_call;
    for (Heard& row : joined) {
        std::vector<std::size_t>& same_call = by_call[row.call];
        // The pointer into kept_rows lasts for this row only, as a later push_back may move the
        // rows; by_call therefore holds indexes.
        Heard* partner = nullptr;
        for (std::size_t i : same_call) {
            const std::uint64_t f = kept_rows[i].frequency_hz;
            // The smaller is taken from the larger because the unsigned difference would wrap
            // otherwise.
            const std::uint64_t gap = f > row.frequency_hz ? f - row.frequency_hz : row.frequency_hz - f;
            // The gap is measured to the kept row, not along a chain. For one call, newest first,
            // at 14074000, 14075000 and 14076000 Hz, the second folds into the first, while the
            // third is 2000 Hz from it and starts a row of its own.
            if (gap <= FOLD_HZ) {
                partner = &kept_rows[i];
                break;
            }
        }
        if (!partner) {
            // size() is the index the row gets on the next line, so it must be taken before the
            // push.
            same_call.push_back(kept_rows.size());
            kept_rows.push_back(std::move(row));
            continue;
        }
        for (HeardReference& r : row.references) {
            // The code alone decides: an equal code under another program counts as known and is
            // not added.
            const bool known = std::any_of(partner->references.begin(), partner->references.end(),
                                           [&](const HeardReference& have) { return have.code == r.code; });
            if (!known) partner->references.push_back(std::move(r));
        }
        // Only gaps are filled. The kept row is the newest, and its own texts, time, band and
        // frequency stand.
        if (partner->mode.empty()) partner->mode = std::move(row.mode);
        if (partner->place.empty()) partner->place = std::move(row.place);
        if (partner->comment.empty()) partner->comment = std::move(row.comment);
    }
    // When the newest row came from WWFF, its reference stands first until this step. The order
    // inside each group does not change.
    for (Heard& h : kept_rows)
        if (h.references.size() > 1)
            std::stable_partition(h.references.begin(), h.references.end(),
                                  [](const HeardReference& r) { return r.program == "POTA"; });
    return kept_rows;
}

HeardSpots read(std::span<const Source> sources, lookup::Http& http, std::int64_t now) {
    HeardSpots out;
    out.at = now;
    std::vector<std::vector<Heard>> feeds;
    for (const Source source : sources) {
        const std::string url = feed_url(source);
        if (url.empty()) {
            out.failed.push_back(Failed{std::string(name_of(source)), not_configured(source)});
            continue;
        }
        // Rows are added only once the whole body has been read, so a feed that fails midway
        // leaves none behind.
        try {
            const std::string body = http.get(url);
            feeds.push_back(source == Source::pota ? pota(body, now) : wwff(body, now));
        } catch (const Error& e) {
            out.failed.push_back(Failed{std::string(name_of(source)), e.message()});
        } catch (...) {
            // Anything thrown that is not an Error also ends just this feed, and the loop goes on
            // to the next source.
            out.failed.push_back(Failed{std::string(name_of(source)), lookup::interrupted_message()});
        }
    }
    out.spots = merge(std::move(feeds));
    return out;
}

}  // namespace kelvorn::heard
