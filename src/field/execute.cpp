// The dispatcher of the field requests and the commands that keep activations
// and drafts: state, start, resume, pause, finish, save_draft. Each write
// command is one BEGIN IMMEDIATE transaction of its own; nothing of a failed
// one stays.
#include <map>
#include <utility>

#include "base/error.hpp"
#include "field/commands.hpp"
#include "field/field.hpp"
#include "json/json.hpp"
#include "shared_records/shared_records.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

using Serials = std::map<base::Uuid, std::uint64_t>;

// start and field_state find these rows by the literal pattern 'field/session/%', so a new prefix
// has to be changed in their SQL as well.
std::string session_key(const base::Uuid& id) { return std::string(field::SESSION_PREFIX) + id.to_string(); }
std::string draft_key(const base::Uuid& id) { return std::string(field::DRAFT_PREFIX) + id.to_string(); }

// A plain +1 at the largest value would wrap to 0, the revision of a blank draft, and an old save
// could then match again. The command fails instead.
std::uint64_t raised(std::uint64_t revision) {
    if (revision == UINT64_MAX) throw kelvorn::fault("draft revision exhausted");
    return revision + 1;
}

// Meant for a single-row aggregate such as COUNT(*): that yields a row even over no records, so
// the result of step is not looked at, and the value is not negative, so the cast keeps it.
std::uint64_t count_of(sqlite::Connection& conn, std::string_view sql) {
    sqlite::CachedStatement st = conn.cached(sql);
    st->step();
    return static_cast<std::uint64_t>(st->column_int64(0));
}

// The draft's context becomes the station's settings only when it passes the
// checks; a refusal leaves the settings as they were, a failed write fails.
void adopt_operating(Store& store, const operating::Operating& operating) {
    try {
        operating.validate();
        store.own_calls_fit(operating.station_callsign, operating.operator_);
    } catch (const Error&) {
        // The callers go on and still store the draft. A half-typed callsign is therefore kept in
        // the draft while the station works on with its former settings.
        return;
    }
    // Stands outside the try, so an Error from the write reaches the caller and undoes its
    // transaction instead of passing for a refusal.
    store.set_operating(operating);
}

json::Value draft_answer(const field::Draft& draft) {
    json::Value o = json::Value::object();
    o.set("draft", json::to_value(draft));
    return o;
}

// field_state begins a transaction of its own, so the commands call this after their commit; the
// answer then shows what was committed.
json::Value state_of(Store& store) { return json::to_value(store.field_state()); }

json::Value start(Store& store, const base::Uuid& profile) {
    // Still a member: the same checks as every write of this device.
    const PublicIdentity identity = get_meta<PublicIdentity>(store.connection(), IDENTITY_KEY);
    store.authorize(store.grant(), identity.device.transport_key);
    sqlite::Connection& conn = store.connection();
    // The write lock is taken before the count, so no other connection can add an activation
    // between the count and the insert below.
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    // Paused activations count as open too, and so does the current one, which this command is
    // about to pause.
    const std::uint64_t open = count_of(
        conn,
        "SELECT COUNT(*) FROM meta WHERE id LIKE 'field/session/%' AND json_extract(json,'$.phase') != 'finished'");
    // With 127 open the start goes through and makes 128; with 128 it is refused. The number
    // stands as a literal in this message and in the LIMIT of field_state, which must stay at
    // least as large for the list to show each open activation.
    if (open >= field::OPEN_ACTIVATIONS_MAX)
        throw Error(i18n::text("zakończ wcześniejszą aktywację, zanim zaczniesz następną (otwartych aktywacji: 128)", "finish an earlier activation before starting another (128 open activations)"));
    // Has to come before CURRENT_KEY is written below: it acts on whatever is current and clears
    // that key, so later it would pause the new activation. Pausing, unlike finishing, accepts a
    // draft with an entry in it.
    field::pause(conn, field::Phase::paused);
    // Runs inside this transaction and before the activity is read back, because the activation
    // takes its name from that activity.
    store.activate_preset_in(tx, profile);
    const std::optional<operating::Activity> activity = shared_records::active_activity(conn);
    // Throwing here leaves the transaction uncommitted, so the pause above is undone and the
    // earlier activation stays current.
    if (!activity) throw Error(i18n::text("nie ma takiego profilu", "profile missing"));
    const field::Activation activation{base::Uuid::v4(), profile, activity->name, field::now(store.clock()),
                                       field::Phase::active};
    set_meta(conn, session_key(activation.id), activation);
    // The settings are read after the preset was activated, so the first draft starts from what
    // the preset left, not from the previous outing's settings.
    set_meta(conn, draft_key(activation.id), field::blank(activation.id, store.operating()));
    set_meta(conn, field::CURRENT_KEY, activation.id);
    tx.commit();
    return state_of(store);
}

json::Value resume(Store& store, const base::Uuid& id) {
    sqlite::Connection& conn = store.connection();
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    std::optional<field::Activation> activation = get_json<field::Activation>(conn, Table::meta, session_key(id));
    if (!activation) throw Error(i18n::text("nie ma takiej aktywacji", "activation missing"));
    if (activation->phase == field::Phase::finished)
        throw Error(i18n::text("aktywacja jest zakończona; zacznij nowe wyjście z tym profilem", "activation is finished; start a new outing with this profile"));
    // An activation without a draft stops the command here, before anything is written.
    field::Draft draft = field::draft(conn, activation->id);

    // Contest serials carry across activations of a profile.
    Serials serials = get_json<Serials>(conn, Table::meta, shared_records::SERIALS_KEY).value_or(Serials{});
    // The activity being left gets its serial recorded from the present settings. This must happen
    // before adopt_operating further down replaces those settings.
    if (const std::optional<operating::Activity> active = shared_records::active_activity(conn))
        serials.insert_or_assign(active->id, store.operating().serial);
    // The draft's serial is raised, not lowered. With 58 kept and 41 in the draft, the draft goes
    // to 58; with 30 kept it stays at 41. The UINT32_MAX test keeps the narrowing cast below from
    // cutting the number.
    if (auto kept = serials.find(activation->profile_id);
        kept != serials.end() && kept->second <= UINT32_MAX && kept->second > draft.operating.serial) {
        draft.operating.serial = static_cast<std::uint32_t>(kept->second);
        // The draft has changed, so its revision must too: a client still holding the older
        // revision is then refused by save_draft and has to reload.
        draft.revision = raised(draft.revision);
        set_meta(conn, draft_key(activation->id), draft);
    }
    set_meta(conn, shared_records::SERIALS_KEY, serials);

    // The activation being resumed may itself be the current one. It is then stored as paused
    // here, and the writes below put it back as active and current, so they have to follow.
    field::pause(conn, field::Phase::paused);
    activation->phase = field::Phase::active;
    set_meta(conn, session_key(activation->id), *activation);
    set_meta(conn, field::CURRENT_KEY, activation->id);
    adopt_operating(store, draft.operating);
    set_meta(conn, shared_records::ACTIVITY_KEY, operating::Activity{activation->profile_id, activation->name});
    tx.commit();
    return state_of(store);
}

// Serves both Pause and Finish. Without a current activation nothing changes and the state is
// still answered; finishing with an entry left in the draft throws before the commit.
json::Value pause_with(Store& store, field::Phase phase) {
    sqlite::Connection& conn = store.connection();
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    field::pause(conn, phase);
    tx.commit();
    return state_of(store);
}

json::Value save_draft(Store& store, const field::Draft& sent) {
    // The draft as read, unknown keys gone, measured before any database work.
    if (json::compact(sent).size() > field::DRAFT_MAX_BYTES) throw Error(i18n::text("szkic przekracza 32 KiB", "draft exceeds 32 KiB"));
    sqlite::Connection& conn = store.connection();
    sqlite::Transaction tx(conn, sqlite::Begin::immediate);
    const std::optional<field::Activation> activation = field::current(conn);
    if (!activation) throw Error(i18n::text("nie ma trwającej aktywacji", "no active activation"));
    if (sent.activation_id != activation->id)
        throw Error(i18n::text("aktywacja się zmieniła; szkic został w swojej pierwotnej aktywacji", "activation changed; draft was kept in its original activation"));
    const field::Draft stored = field::draft(conn, activation->id);
    field::Draft next = sent;
    // The client sends the revision it read and the stored draft gets the next one. Read 4, sent
    // 4, stored 5; the same request again builds 5 once more, equals the stored draft and is
    // answered without a write.
    next.revision = raised(sent.revision);
    // The very save again (its answer was lost): the stored draft answers it.
    if (stored == next) {
        tx.commit();
        return draft_answer(stored);
    }
    // The id is compared as well because logging puts a blank draft at revision 0 in place of the
    // old one. A late save of the logged draft, also sent with revision 0, would otherwise
    // overwrite it.
    if (stored.id != sent.id || stored.revision != sent.revision) throw Error(i18n::text("szkic się zmienił; wczytaj go ponownie przed edycją", "draft changed; reload before editing"));
    adopt_operating(store, next.operating);
    set_meta(conn, draft_key(activation->id), next);
    tx.commit();
    return draft_answer(next);
}

}  // namespace

// One deferred transaction around the reads, so that the draft, the counts and the revision come
// from the same snapshot. The queries called inside must not begin a transaction themselves;
// field_contacts and field_progress do not.
field::State Store::field_state() {
    sqlite::Transaction tx(conn_, sqlite::Begin::deferred);
    field::State state;
    state.current = field::current(conn_);
    {
        sqlite::CachedStatement st = conn_.cached(
            "SELECT json FROM meta WHERE id LIKE 'field/session/%' AND json_extract(json,'$.phase') != 'finished' "
            "ORDER BY json_extract(json,'$.started_at') DESC, id LIMIT 128");
        while (st->step()) state.sessions.push_back(json::read_text<field::Activation>(st->column_text(0)));
    }
    // Without a current activation the draft stays empty, the count 0, and the recent contacts and
    // progress are empty lists.
    if (state.current) {
        state.draft = field::draft(conn_, state.current->id);
        field::Listing listing = field_contacts(state.current->id, std::nullopt);
        state.count = listing.count;
        state.recent = std::move(listing.contacts);
        // Progress follows the references in the draft but is counted over the whole log of the
        // day, not just this activation.
        state.progress = field_progress(state.draft->operating.references);
    }
    state.revision = get_json<std::int64_t>(conn_, Table::meta, "views_changed").value_or(0);
    // Counts by profile, not by activation: two outings today with the same profile add up. The
    // first ten characters of start_utc are the date that today gives.
    if (state.current) {
        sqlite::CachedStatement st = conn_.cached(
            "SELECT COUNT(*) FROM views WHERE state=0 AND "
            "json_extract(json,'$.variants[0].change.qso.fields.APP_KELVORN_ACTIVITY_ID')=?1 AND "
            "substr(json_extract(json,'$.variants[0].change.qso.start_utc'),1,10)=?2");
        st->bind_text(1, state.current->profile_id.to_string()).bind_text(2, field::today(*clock_));
        st->step();
        state.today = static_cast<std::uint64_t>(st->column_int64(0));
    }
    state.profiles = presets();
    tx.commit();
    return state;
}

json::Value Store::field_execute(field::Request request, const std::function<void(const base::Uuid&)>& before_append) {
    namespace r = field::requests;
    // The last branch takes whatever type is left and treats it as a correction, so a new request
    // type needs its own branch before it. The request is held by value, which lets the expected
    // heads be moved out.
    return std::visit(
        [&](auto& q) -> json::Value {
            using T = std::decay_t<decltype(q)>;
            if constexpr (std::is_same_v<T, r::State>) return state_of(*this);
            else if constexpr (std::is_same_v<T, r::Start>) return start(*this, q.profile);
            else if constexpr (std::is_same_v<T, r::Resume>) return resume(*this, q.activation);
            else if constexpr (std::is_same_v<T, r::Pause>) return pause_with(*this, field::Phase::paused);
            else if constexpr (std::is_same_v<T, r::Finish>) return pause_with(*this, field::Phase::finished);
            else if constexpr (std::is_same_v<T, r::SaveDraft>) return save_draft(*this, *q.draft);
            else if constexpr (std::is_same_v<T, r::Log>) return field_log(q.id, q.revision, before_append);
            else if constexpr (std::is_same_v<T, r::Context>) return json::to_value(field_context(q.call));
            else if constexpr (std::is_same_v<T, r::Contacts>)
                return field_page(q.profile, q.offset, q.limit, q.query, q.grid, q.squares);
            else if constexpr (std::is_same_v<T, r::Map>) return field_map(q.profile);
            else if constexpr (std::is_same_v<T, r::Contact>) return field::contact_view(*this, q.id);
            else if constexpr (std::is_same_v<T, r::Trash>) return field::trash(*this, q.id, std::move(q.expected_heads));
            else return field::correct(*this, q.id, std::move(q.expected_heads), *q.correction);
        },
        request.value);
}

}  // namespace kelvorn::store
