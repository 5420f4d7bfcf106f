/*
 * Logs one contact from the entry form and makes a repeated request with the same id harmless.
 * Control runs through log_entry: earlier outcome, settings check, building the contact, then the
 * write, whose callback checks the settings again and stores the digest. The order of the shaping
 * steps matters, since each works on what the previous one left in the form or the contact. The
 * split rule also stands alone, so it can be applied to any radio reading.
 */
#include "desktop/entry/entry.hpp"

#include <utility>

#include "adif/adif.hpp"
#include "bands/bands.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "completion/completion.hpp"
#include "crypto/crypto.hpp"
#include "desktop/desktop.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "programs/contest.hpp"
#include "shared_records/shared_records.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace {

constexpr std::uint32_t SERIAL_MAX = 4294967295u;

// No activity becomes a null value, so the later comparison also notices one switched on or off in
// between.
json::Value activity_value(const std::optional<operating::Activity>& activity) {
    return activity ? json::to_value(*activity) : json::Value();
}

}  // namespace

std::string station_settings_changed() {
    return i18n::text("Ustawienia stacji zmieniły się przed zapisem. Sprawdź je i zapisz ponownie.",
                      "Station settings changed before saving. Check them and save again.");
}

void split_frequencies(const rig::Status& status, model::Qso& qso) {
    if (!status.connected || status.split != true || !status.frequency_hz || !status.split_tx_hz) return;
    const std::uint64_t rx = *status.frequency_hz, tx = *status.split_tx_hz;
    // A contact on another frequency was not made where the radio now listens, so the reading does
    // not apply to it.
    if (rx == tx || qso.frequency_hz != rx) return;
    const std::optional<std::string_view> rx_band = bands::for_frequency(rx), tx_band = bands::for_frequency(tx);
    if (!rx_band || rx_band != tx_band) return;
    qso.fields["FREQ_RX"] = adif::megahertz(rx);
    qso.frequency_hz = tx;
}

// Works on one copy of the status, so the checks and the values come from the same reading.
void Desktop::split_frequencies(model::Qso& qso) const { desktop::split_frequencies(station.rig_status.copy(), qso); }

// The expected settings count too: the same form sent with other settings gives a different digest
// and is refused as a changed retry.
std::string entry_digest(const operating::Entry& entry, const std::optional<operating::Operating>& expected) {
    return crypto::digest(crypto::tuple(entry, expected));
}

json::Value log_entry(Desktop& desktop, const base::Uuid& id, operating::Entry entry,
                      const std::optional<operating::Operating>& expected) {
    store::Store store = desktop.open();
    sqlite::Connection& conn = store.connection();
    // Keys from the parsed id: the same text the view's id has, whatever form
    // the page sent.
    const std::string id_text = id.to_string();
    const std::string logged_key = std::string(LOGGED_PREFIX) + id_text;
    const std::string rejected_key = std::string(REJECTED_PREFIX) + id_text;
    // Over the records as read, before the listener rules touch the form.
    const std::string digest = entry_digest(entry, expected);

    json::Value saved = json::Value::object();
    saved.set("saved", id_text);

    if (std::optional<std::string> logged = store::get_json<std::string>(conn, store::Table::meta, logged_key)) {
        if (*logged == digest) return saved;
        throw Error(i18n::text("ponowny zapis ma inne dane", RETRY_DIFFERS));
    }
    // The stored value is itself the error text to show.
    if (std::optional<std::string> rejected = store::get_json<std::string>(conn, store::Table::meta, rejected_key))
        throw Error(std::move(*rejected));

    const operating::Operating stored = store.operating();
    if (expected && !(*expected == stored)) throw Error(station_settings_changed());
    const std::optional<operating::Activity> activity = shared_records::active_activity(conn);
    const std::string now = base::format_utc_seconds(desktop.clock().now_unix_millis());

    // Changes this function's own copy of the form. The digest is already taken, so a retry with
    // the original form still matches.
    listening_report(entry.fields, store.listener());
    model::Qso qso = stored.contact(entry, now);
    // The radio's present reading fits only a contact being logged now, not one whose start time
    // was entered.
    if (!entry.start_utc) desktop.split_frequencies(qso);
    heard_report(qso);
    // Contest exchange: the zones the switched-on program of the contest asks for.
    if (!stored.contest_id.empty())
        if (const std::optional<rules::Logging> rules = programs::contest_rules(store, stored.contest_id))
            programs::complete_contest(*rules, qso);
    if (activity) {
        qso.fields[std::string(operating::ACTIVITY_ID_FIELD)] = activity->id.to_string();
        qso.fields[std::string(operating::ACTIVITY_NAME_FIELD)] = activity->name;
    }
    cty::complete(qso);

    operating::Operating next = stored;
    // The contact was built from stored, so the raised number is for the one after it. At
    // SERIAL_MAX it stays there instead of wrapping round to 0.
    if (!stored.contest_id.empty() && next.serial < SERIAL_MAX) ++next.serial;
    const json::Value activity_seen = activity_value(activity);

    desktop.before_append(id);
    try {
        // Rejection, settings and activity are read again because another writer may have changed
        // them since the first reads. All checks come before the two set_meta calls, so a refusal
        // records neither a new serial nor a digest.
        store.create_event_atomic(id, model::Change::put(std::move(qso)), {}, [&](sqlite::Connection& c) {
            if (store::get_json<std::string>(c, store::Table::meta, rejected_key))
                throw Error(i18n::text("próba zapisu została odrzucona", ATTEMPT_REJECTED));
            operating::Operating now_stored =
                store::get_json<operating::Operating>(c, store::Table::meta, shared_records::OPERATING_KEY)
                    .value_or(operating::Operating{});
            if (!(now_stored == stored)) throw Error(station_settings_changed());
            if (!(activity_value(shared_records::active_activity(c)) == activity_seen))
                throw Error(station_settings_changed());
            store::set_meta(c, shared_records::OPERATING_KEY, next);
            store::set_meta(c, logged_key, digest);
        });
    } catch (const Error&) {
        // Another attempt with this id may have logged it meanwhile.
        std::optional<std::string> logged = store::get_json<std::string>(conn, store::Table::meta, logged_key);
        if (!logged) throw;
        // Of two identical requests running at once, the one that loses still answers as saved.
        if (*logged == digest) return saved;
        throw Error(i18n::text("ponowny zapis ma inne dane", RETRY_DIFFERS));
    }
    return saved;
}

}  // namespace kelvorn::desktop
