// The read-only queries of field mode over the projected views: an
// activation's or a call's contacts, the call context of the entry form,
// today's progress, a profile's contact pages and its map. Rows stream: only
// the rows a query keeps are parsed.
#include <utility>

#include "base/error.hpp"
#include "claim/claim.hpp"
#include "field/field.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "model/validate.hpp"
#include "programs/activation.hpp"
#include "programs/registry.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::store {

namespace {

constexpr std::size_t CALL_MAX_BYTES = 32;
constexpr std::uint64_t OFFSET_MAX = 1'000'000;
constexpr std::uint64_t LIMIT_MAX = 100;
constexpr std::size_t QUERY_MAX_BYTES = 128;
constexpr std::size_t GRID_MAX_BYTES = 8;
// field_map reads one row more to learn whether it cut anything, so its LIMIT 4097 has to stay
// this number plus one.
constexpr std::size_t MAP_POINTS_MAX = 4096;

constexpr std::string_view INVALID_ACTIVE = "invalid active contact";

// A live view's contact as a listed contact; a view without one is refused.
field::Contact listed(const model::QsoView& view) {
    const model::Qso* qso = view.qso();
    // by_call skips such a view, but here the rows were already counted in SQL, and a silent skip
    // would make the list disagree with its count.
    if (!qso) throw kelvorn::fault(std::string(INVALID_ACTIVE));
    return field::Contact{view.id, *qso};
}

// Plain ASCII letters, digits and the slash. The bytes of any other UTF-8 character fail, so for
// an accepted call the byte limit is also a limit in characters.
bool call_character(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/';
}

// An absent field and an empty one look the same to the caller.
std::string field_of(const model::Qso& qso, std::string_view name) {
    auto it = qso.fields.find(std::string(name));
    return it == qso.fields.end() ? std::string() : it->second;
}

// The listing by call: every live contact whose base call is `base`, newest
// first; those of `activation` (when given) counted apart, in the same walk.
struct ByCall {
    // Its count covers each match, while its contacts stop at RECENT_MAX.
    field::Listing all;
    std::uint64_t in_activation = 0;
};
// Two uses: field_contacts sets only_activation and gets just that activation's contacts;
// field_context leaves it false and walks the whole log, with the activation's share counted
// beside it.
ByCall by_call(sqlite::Connection& conn, const std::string& base, const std::optional<base::Uuid>& activation,
               bool only_activation) {
    sqlite::CachedStatement st = conn.cached(
        "SELECT json FROM views WHERE state=0 AND "
        "(?1 IS NULL OR json_extract(json,'$.variants[0].change.qso.fields.APP_KELVORN_ACTIVATION_ID')=?1) AND "
        "(?2 IS NULL OR instr(upper(json_extract(json,'$.variants[0].change.qso.call')), ?2) > 0) "
        "ORDER BY json_extract(json,'$.variants[0].change.qso.start_utc') DESC, id DESC");
    const std::string activation_text = activation ? activation->to_string() : std::string();
    // A null parameter switches the activation test in the SQL off, so the walk covers the whole
    // log.
    if (only_activation)
        st->bind_text(1, activation_text);
    else
        st->bind_null(1);
    st->bind_text(2, base);
    ByCall out;
    while (st->step()) {
        // The instr test is only a coarse filter: the base call decides.
        const model::QsoView view = model::QsoView::from_text(st->column_text(0));
        const model::Qso* qso = view.qso();
        // A search for SP5AB also brings in rows of SP5ABC, since instr finds the one inside the
        // other; comparing base calls drops them before anything is counted.
        if (!qso || claim::base_call(qso->call) != base) continue;
        ++out.all.count;
        if (activation && field_of(*qso, field::ACTIVATION_ID_FIELD) == activation_text) ++out.in_activation;
        // The rows come newest first, so the ones kept are the latest. The walk goes on after the
        // list is full because the counts need the remaining rows.
        if (out.all.contacts.size() < field::RECENT_MAX) out.all.contacts.push_back({view.id, *qso});
    }
    return out;
}

// Used for COUNT and for sums of 0 and 1, which are not negative, so the cast keeps their value.
std::uint64_t column_u64(sqlite::Statement& st, int column) {
    return static_cast<std::uint64_t>(st.column_int64(column));
}

}  // namespace

field::Listing Store::field_contacts(const std::optional<base::Uuid>& activation,
                                     const std::optional<std::string>& call) {
    // Asking for neither gives an empty listing, not the whole log.
    if (!activation && !call) return {};
    // With both given, a contact has to match the call and the activation.
    if (call) return by_call(conn_, claim::base_call(*call), activation, activation.has_value()).all;
    const std::string id = activation->to_string();
    field::Listing out;
    {
        sqlite::CachedStatement st = conn_.cached(
            "SELECT COUNT(*) FROM views WHERE state=0 AND "
            "json_extract(json,'$.variants[0].change.qso.fields.APP_KELVORN_ACTIVATION_ID')=?1");
        st->bind_text(1, id);
        st->step();
        out.count = column_u64(*st, 0);
    }
    // The list is cut at 6, which is why the count has a query of its own above. The id settles
    // the order of contacts that start at the same time.
    sqlite::CachedStatement st = conn_.cached(
        "SELECT json FROM views WHERE state=0 AND "
        "json_extract(json,'$.variants[0].change.qso.fields.APP_KELVORN_ACTIVATION_ID')=?1 "
        "ORDER BY json_extract(json,'$.variants[0].change.qso.start_utc') DESC, id DESC LIMIT 6");
    st->bind_text(1, id);
    while (st->step()) out.contacts.push_back(listed(model::QsoView::from_text(st->column_text(0))));
    return out;
}

field::Correspondent Store::field_context(std::string_view call) {
    const std::string normalized = unicode::to_upper(unicode::trim(call));
    field::Correspondent out;
    // A blank call is no error: the entry form gets zero counts and an empty list.
    if (normalized.empty()) return out;
    bool fits = normalized.size() <= CALL_MAX_BYTES;
    for (char c : normalized) fits = fits && call_character(c);
    if (!fits) throw Error(i18n::text("nieprawidłowy znak wywoławczy", "invalid callsign"));

    // One snapshot for the activation, its draft and both walks, so the numbers in the answer
    // belong together.
    sqlite::Transaction tx(conn_, sqlite::Begin::deferred);
    const std::optional<field::Activation> activation = field::current(conn_);
    // The band and mode to compare with come from the current activation's draft, or from the
    // station's settings when there is none.
    const operating::Operating reference =
        activation ? field::draft(conn_, activation->id).operating : operating();
    // One walk gives the whole log's listing and the activation's count.
    ByCall listing = by_call(conn_, claim::base_call(normalized),
                             activation ? std::optional(activation->id) : std::nullopt, false);
    out.count = listing.all.count;
    out.recent = std::move(listing.all.contacts);
    out.in_activation = activation ? listing.in_activation : 0;

    const std::string day = field::today(*clock_);
    const std::optional<std::string> profile =
        activation ? std::optional(activation->profile_id.to_string()) : std::nullopt;
    // This walk wants the full call, where the one above went by base call. A contact under
    // another call with the same base is in out.count but adds nothing to b4 or today.
    sqlite::CachedStatement st = conn_.cached(
        "SELECT json FROM views WHERE state=0 AND upper(json_extract(json,'$.variants[0].change.qso.call'))=?1");
    st->bind_text(1, normalized);
    while (st->step()) {
        const model::QsoView view = model::QsoView::from_text(st->column_text(0));
        const model::Qso* qso = view.qso();
        if (!qso || view.deleted || view.conflict) continue;
        if (!operating::worked_before(*qso, normalized, reference.band, reference.mode)) continue;
        ++out.b4;
        // Reached just for contacts already counted in b4, so today cannot exceed b4. The profile,
        // when there is one, is passed on to the test for a repeat.
        if (operating::repeat(*qso, normalized, reference.band, reference.mode, day,
                              profile ? std::optional<std::string_view>(*profile) : std::nullopt))
            ++out.today;
    }
    tx.commit();
    return out;
}

std::vector<programs::Progress> Store::field_progress(const std::vector<model::Reference>& references) {
    // Without a reference on the local side there is nothing to activate, and the day's contacts
    // are not read at all.
    const bool own = std::any_of(references.begin(), references.end(),
                                 [](const model::Reference& r) { return r.side == model::Side::local; });
    if (!own) return {};
    const std::string day = field::today(*clock_);
    std::vector<model::Qso> contacts;
    // Takes the day's contacts from the whole log, whatever activation or profile they were made
    // under.
    sqlite::CachedStatement st = conn_.cached(
        "SELECT json FROM views WHERE state=0 AND "
        "substr(json_extract(json,'$.variants[0].change.qso.start_utc'),1,10)=?1");
    st->bind_text(1, day);
    while (st->step()) {
        const model::QsoView view = model::QsoView::from_text(st->column_text(0));
        if (const model::Qso* qso = view.qso()) contacts.push_back(*qso);
    }
    return programs::activation_progress(programs::list(*this), references, day, contacts);
}

json::Value Store::field_page(const base::Uuid& profile, std::uint64_t offset, std::uint64_t limit,
                              std::string_view query, std::string_view grid, bool squares) {
    // Limits 1 to 100 and offsets up to 1000000 inclusive pass; a limit of 0 is refused. These
    // bounds also keep the casts to a signed number below exact.
    if (offset > OFFSET_MAX || limit < 1 || limit > LIMIT_MAX) throw kelvorn::fault("invalid contact page");
    // Measured in bytes and before trimming, so 129 blanks are refused although they would trim to
    // no filter.
    if (query.size() > QUERY_MAX_BYTES || grid.size() > GRID_MAX_BYTES) throw kelvorn::fault("invalid contact filter");
    const std::string profile_text = profile.to_string();
    // Lower case, because kelvorn_contains looks for the needle in the lower case of the text. The
    // locator below goes to upper case, as its SQL compares with upper().
    const std::string needle = unicode::to_lower(unicode::trim(query));
    const std::string locator = unicode::to_upper(unicode::trim(grid));
    // Has to precede the prepare calls below: SQLite looks functions up when it prepares a
    // statement.
    field::register_contains(conn_);

    // An empty ?2 or ?3 switches its filter off. The coalesce calls matter: one NULL field would
    // turn the whole joined text into NULL, which kelvorn_contains rejects. The joined text lets a
    // needle run from one field into the next, as "sp5abc jan" does over call and name. With ?4
    // set, the first four characters of the locator are compared, so KO02 finds KO02MD; without it
    // the whole locator must be equal.
    constexpr std::string_view CONDITION =
        "state=0 AND json_extract(json,'$.variants[0].change.qso.fields.APP_KELVORN_ACTIVITY_ID')=?1 AND "
        "(?2='' OR kelvorn_contains(coalesce(json_extract(json,'$.variants[0].change.qso.call'),'')||' '||"
        "coalesce(json_extract(json,'$.variants[0].change.qso.fields.NAME'),'')||' '||"
        "coalesce(json_extract(json,'$.variants[0].change.qso.fields.QTH'),'')||' '||"
        "coalesce(json_extract(json,'$.variants[0].change.qso.gridsquare'),''),?2)) AND "
        "(?3='' OR (CASE WHEN ?4 THEN substr(upper(json_extract(json,'$.variants[0].change.qso.gridsquare')),1,4) "
        "ELSE upper(json_extract(json,'$.variants[0].change.qso.gridsquare')) END)=?3)";
    // Both statements bind ?1 to ?4 here, so the total and the page use the same filter; ?5 and ?6
    // belong to the page alone.
    auto bind = [&](sqlite::Statement& st) {
        st.bind_text(1, profile_text).bind_text(2, needle).bind_text(3, locator).bind_int64(4, squares ? 1 : 0);
    };

    // Keeps a contact logged between the two statements from making the total disagree with the
    // page.
    sqlite::Transaction tx(conn_, sqlite::Begin::deferred);
    std::uint64_t total = 0;
    {
        sqlite::Statement st = conn_.prepare("SELECT COUNT(*) FROM views WHERE " + std::string(CONDITION));
        bind(st);
        st.step();
        total = column_u64(st, 0);
    }
    // An offset past the last match leaves this empty, while the total still tells how many there
    // are.
    json::Value contacts = json::Value::array();
    {
        sqlite::Statement st = conn_.prepare("SELECT json FROM views WHERE " + std::string(CONDITION) +
                                             " ORDER BY json_extract(json,'$.variants[0].change.qso.start_utc') "
                                             "DESC, id DESC LIMIT ?5 OFFSET ?6");
        bind(st);
        st.bind_int64(5, static_cast<std::int64_t>(limit)).bind_int64(6, static_cast<std::int64_t>(offset));
        while (st.step()) contacts.push(json::to_value(listed(model::QsoView::from_text(st.column_text(0)))));
    }
    tx.commit();
    json::Value out = json::Value::object();
    out.set("contacts", std::move(contacts));
    out.set("total", total);
    return out;
}

json::Value Store::field_map(const base::Uuid& profile) {
    const std::string profile_text = profile.to_string();
    sqlite::Transaction tx(conn_, sqlite::Begin::deferred);
    std::uint64_t profile_total = 0, unlocated = 0;
    {
        // Both counts of the profile in one walk: all of its contacts, and
        // those without a locator.
        sqlite::CachedStatement st = conn_.cached(
            "SELECT COUNT(*), COALESCE(SUM(coalesce(json_extract(json,'$.variants[0].change.qso.gridsquare'),'')=''),0) "
            "FROM views WHERE state=0 AND "
            "json_extract(json,'$.variants[0].change.qso.fields.APP_KELVORN_ACTIVITY_ID')=?1");
        st->bind_text(1, profile_text);
        st->step();
        profile_total = column_u64(*st, 0);
        // A profile without contacts gives 0 here: SUM over no rows is NULL, and the COALESCE in
        // the query turns it into 0.
        unlocated = column_u64(*st, 1);
    }
    json::Value stations = json::Value::array();
    std::uint64_t located = 0;
    bool limited = false;
    {
        // One row for each pair of call and locator, whatever their letter case. With a single MAX
        // in the query, SQLite takes the bare json column from the row that holds the maximum, so
        // the view shown for a point is its newest contact. Adding another MAX or MIN would lose
        // that.
        sqlite::CachedStatement st = conn_.cached(
            "SELECT json, COUNT(*), MAX(json_extract(json,'$.variants[0].change.qso.start_utc')) FROM views "
            "WHERE state=0 AND json_extract(json,'$.variants[0].change.qso.fields.APP_KELVORN_ACTIVITY_ID')=?1 "
            "AND coalesce(json_extract(json,'$.variants[0].change.qso.gridsquare'),'')!='' "
            "GROUP BY upper(json_extract(json,'$.variants[0].change.qso.call')), "
            "upper(json_extract(json,'$.variants[0].change.qso.gridsquare')) ORDER BY 3 DESC LIMIT 4097");
        st->bind_text(1, profile_text);
        std::size_t rows = 0;
        while (st->step()) {
            // Row 4097 is not added; its presence just tells that the map was cut. As the newest
            // points come first, the oldest are left out.
            if (++rows > MAP_POINTS_MAX) {
                limited = true;
                break;
            }
            const model::QsoView view = model::QsoView::from_text(st->column_text(0));
            const model::Qso* qso = view.qso();
            if (!qso) throw kelvorn::fault(std::string(INVALID_ACTIVE));
            const std::uint64_t count = column_u64(*st, 1);
            // Adds up contacts, not points: one station worked four times from the same locator
            // adds 4.
            located += count;
            json::Value point = json::Value::object();
            point.set("call", json::Value(qso->call));
            point.set("count", count);
            point.set("grid", json::Value(model::grid_case(unicode::trim(qso->gridsquare))));
            point.set("row", json::to_value(view));
            stations.push(std::move(point));
        }
    }
    tx.commit();
    json::Value out = json::Value::object();
    out.set("limited", limited);
    out.set("profile_total", profile_total);
    out.set("stations", std::move(stations));
    // With 3 contacts without a locator and two points of 4 and 3, this is 3 + 7 = 10, the same as
    // profile_total. When the map was cut, the contacts of the points left out are missing here
    // and total is the smaller of the two.
    out.set("total", unlocated + located);
    out.set("unlocated", unlocated);
    return out;
}

}  // namespace kelvorn::store
