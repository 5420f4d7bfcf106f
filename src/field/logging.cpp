// Logging the current activation's draft as a contact, exactly once per draft,
// and reading, trashing and correcting logged contacts.
#include <utility>

#include "bands/bands.hpp"
#include "base/error.hpp"
#include "completion/completion.hpp"
#include "field/commands.hpp"
#include "field/field.hpp"
#include "json/json.hpp"
#include "model/validate.hpp"
#include "shared_records/shared_records.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::field {

namespace {

// The largest 32-bit value. field_log stops counting there, since one more step would wrap the
// serial to 0.
constexpr std::uint32_t SERIAL_MAX = 4294967295u;
std::string changed_meanwhile() {
    return i18n::text("szkic albo aktywacja się zmieniły; wczytaj ponownie i spróbuj jeszcze raz",
                      "draft or activation changed; retry after reloading");
}

json::Value id_answer(std::string_view key, const base::Uuid& id) {
    json::Value o = json::Value::object();
    o.set(std::string(key), json::Value(id.to_string()));
    return o;
}

// Reading, trashing and correcting share this check, so a deleted or conflicting contact gets the
// same refusal from each of them.
model::QsoView live_view(store::Store& store, const base::Uuid& id) {
    model::QsoView view = store.view(id);
    if (!live(view)) throw Error(i18n::text("łączność jest usunięta albo ma konflikt", "contact is deleted or in conflict"));
    return view;
}

// A blank value removes the field rather than storing an empty one: " Jan " is stored as "Jan",
// while "  " erases the key.
void set_or_remove(model::Qso& qso, const std::string& field, std::string_view value) {
    const std::string_view trimmed = unicode::trim(value);
    if (trimmed.empty())
        qso.fields.erase(field);
    else
        qso.fields.insert_or_assign(field, std::string(trimmed));
}

}  // namespace

bool live(const model::QsoView& view) noexcept { return !view.deleted && !view.conflict && view.qso(); }

json::Value contact_view(store::Store& store, const base::Uuid& id) { return json::to_value(live_view(store, id)); }

// live_view is called just for its refusal, before any event is created.
json::Value trash(store::Store& store, const base::Uuid& id, std::vector<std::string> expected_heads) {
    (void)live_view(store, id);
    store.create_event(id, model::Change::deletion(), std::move(expected_heads));
    return id_answer("trashed", id);
}

json::Value correct(store::Store& store, const base::Uuid& id, std::vector<std::string> expected_heads,
                    const Correction& c) {
    // The contact is copied before the temporary view goes away. What a correction does not carry,
    // such as the band or the activation stamps, stays as it was logged.
    model::Qso qso = *live_view(store, id).qso();
    qso.call = unicode::to_upper(unicode::trim(c.call));
    qso.rst_sent = std::string(unicode::trim(c.rst_sent));
    qso.rst_rcvd = std::string(unicode::trim(c.rst_rcvd));
    qso.gridsquare = model::grid_case(unicode::trim(c.gridsquare));
    // Taken as sent, without the trimming the other texts get.
    qso.comment = c.comment;
    set_or_remove(qso, "NAME", c.name);
    set_or_remove(qso, "QTH", c.qth);
    const auto swl = qso.fields.find("SWL");
    // Applies to contacts marked as listener reports. A correction without this value leaves the
    // stored one alone, while a value that does not survive the step below removes it.
    if (c.with && swl != qso.fields.end() && (swl->second == "Y" || swl->second == "y")) {
        const std::string with_field(operating::SWL_WITH_FIELD);
        // The value goes through the same listening_report as in field_log, but in a map of its
        // own, so the contact's other fields cannot be touched by it.
        std::map<std::string, std::string> alone{{with_field, *c.with}};
        operating::listening_report(alone, true);
        if (auto it = alone.find(with_field); it != alone.end())
            qso.fields.insert_or_assign(with_field, it->second);
        else
            qso.fields.erase(with_field);
    }
    // The event carries the whole contact, not just the corrected fields, which is why the copy
    // above starts from the live one.
    store.create_event(id, model::Change::put(std::move(qso)), std::move(expected_heads));
    return id_answer("saved", id);
}

}  // namespace kelvorn::field

namespace kelvorn::store {

json::Value Store::field_log(const base::Uuid& id, std::uint64_t revision,
                             const std::function<void(const base::Uuid&)>& before_append) {
    // Keys from the parsed id: the same text the contact's view has, whatever
    // form the client sent.
    const std::string id_text = id.to_string();
    const std::string receipt_key = std::string(field::RECEIPT_PREFIX) + id_text;
    const json::Value saved = field::id_answer("saved", id);

    // Must come before the draft is checked. A successful log replaces the draft with a blank one
    // under another id, so a repeated request would be refused there. Logged at revision 3, a
    // repeat with 3 gets the saved answer again and one with 4 fails.
    if (const std::optional<std::uint64_t> receipt = get_json<std::uint64_t>(conn_, Table::meta, receipt_key)) {
        if (*receipt == revision) return saved;
        throw kelvorn::fault("save retry has a different revision");
    }
    const bool is_listener = listener();
    const std::optional<field::Activation> activation = field::current(conn_);
    if (!activation) throw Error(i18n::text("nie ma trwającej aktywacji", "no active activation"));
    const field::Draft draft = field::draft(conn_, activation->id);
    if (draft.id != id || draft.revision != revision) throw Error(i18n::text("szkic się zmienił; wczytaj go ponownie przed zapisem", "draft changed; reload before saving"));
    // Unlike in save_draft, settings that fail the checks stop the command here: a draft may be
    // kept unfinished, but no contact is made from it.
    draft.operating.validate();
    own_calls_fit(draft.operating.station_callsign, draft.operating.operator_);

    // A copy is worked on because the draft must stay as read: it is compared with the stored one
    // inside the transaction below.
    operating::Entry entry = draft.entry;
    operating::listening_report(entry.fields, is_listener);
    model::Qso qso = draft.operating.contact(entry, field::now(*clock_));
    // The same default reports as in a blank draft, filled in again for an entry whose reports
    // were cleared.
    const std::string report = bands::slot_group(qso.mode) == "PHONE" ? "59" : "599";
    if (qso.rst_sent.empty()) qso.rst_sent = report;
    // A listener received no report, so anything typed there is dropped instead of being given the
    // default.
    if (is_listener)
        qso.rst_rcvd.clear();
    else if (qso.rst_rcvd.empty())
        qso.rst_rcvd = report;
    // The queries select by these stamps: the activity id for a profile's pages and map, the
    // activation id for an outing's list. They are set after the entry's own fields and so replace
    // any of the same name.
    qso.fields.insert_or_assign(std::string(operating::ACTIVITY_ID_FIELD), activation->profile_id.to_string());
    qso.fields.insert_or_assign(std::string(operating::ACTIVITY_NAME_FIELD), activation->name);
    qso.fields.insert_or_assign(std::string(field::ACTIVATION_ID_FIELD), activation->id.to_string());
    qso.fields.insert_or_assign(std::string(field::ACTIVATION_START_FIELD), activation->started_at);
    cty::complete(qso);

    // The settings after this contact: the next serial in contest operation,
    // as the entry screen's log does.
    operating::Operating next = draft.operating;
    // Serial 41 becomes 42 with a contest set, and stays 41 without one.
    if (!next.contest_id.empty() && next.serial < field::SERIAL_MAX) ++next.serial;

    // Called before the write begins, so an exception from it leaves the log and the draft
    // untouched.
    if (before_append) before_append(id);
    // The function passed here writes along with the contact, so that the contact, the settings,
    // the new draft and the receipt are stored together or not at all.
    create_event_atomic(id, model::Change::put(std::move(qso)), {}, [&](sqlite::Connection& c) {
        // What the contact was built from must still stand: another save,
        // pause or switch meanwhile makes this attempt fail whole.
        if (!(field::draft(c, activation->id) == draft)) throw Error(field::changed_meanwhile());
        const std::optional<field::Activation> now_current = field::current(c);
        // Comparing the draft is not enough: a pause leaves the draft as it is and clears the
        // current activation.
        if (!now_current || now_current->id != activation->id) throw Error(field::changed_meanwhile());
        set_meta(c, shared_records::OPERATING_KEY, next);
        // The blank draft brings a new id, which becomes the id and receipt key of the next
        // contact, and it starts with the raised serial.
        set_meta(c, std::string(field::DRAFT_PREFIX) + activation->id.to_string(), field::blank(activation->id, next));
        // Written in the same transaction as the contact, so the early return above can rely on
        // it: a receipt means the contact was stored.
        set_meta(c, receipt_key, revision);
    });
    return saved;
}

}  // namespace kelvorn::store
