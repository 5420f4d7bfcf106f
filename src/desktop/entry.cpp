/*
 * Turns a filled-in entry form into one logged contact, and lets the same id be sent again without
 * logging it twice. log_entry looks up an earlier outcome of the id, shapes the form with the
 * listener and split rules, then writes the event. The callback of that write stores the next
 * settings together with a digest of the request, which is how a later call tells a plain retry
 * from different input. The helpers change the map or contact they are given in place.
 */
#include "desktop/entry.hpp"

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
#include "shared_records/shared_records.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

// Counted in bytes after trimming: 32 pass, 33 are refused.
constexpr std::size_t SWL_WITH_MAX = 32;
constexpr std::uint32_t SERIAL_MAX = 4294967295u;

bool call_character(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
}

// The current UTC time in whole seconds, "%Y-%m-%dT%H:%M:%SZ".
std::string now_text(base::Clock& clock) {
    std::int64_t ms = clock.now_unix_millis();
    // Rounds down to a whole second. The double remainder keeps this true for times before 1970,
    // where % gives a negative result: 1234 becomes 1000, and -1 becomes -1000 instead of 0.
    ms -= ((ms % 1000) + 1000) % 1000;
    std::string text = base::format_utc_millis(ms);
    return text.substr(0, 19) + "Z";
}

json::Value activity_value(const std::optional<operating::Activity>& activity) {
    return activity ? json::to_value(*activity) : json::Value();
}

}  // namespace

std::string station_settings_changed() {
    return i18n::text("Ustawienia stacji zmieniły się przed zapisem. Sprawdź je i zapisz ponownie.",
                      "Station settings changed before saving. Check them and save again.");
}

// For a listener, SWL is forced to Y and the other station's call is trimmed, upper-cased and
// checked; otherwise both keys are dropped, whatever the form held. A throw leaves the map half
// changed, with SWL set and the call gone, so the caller must abandon it.
void listening_report(std::map<std::string, std::string>& fields, bool listener) {
    static const std::string SWL = "SWL", WITH = "APP_KELVORN_SWL_WITH";
    if (!listener) {
        fields.erase(SWL);
        fields.erase(WITH);
        return;
    }
    fields.insert_or_assign(SWL, std::string(1, 'Y'));
    auto it = fields.find(WITH);
    if (it == fields.end()) return;
    std::string call(unicode::trim(it->second));
    // Removed before the checks so that a blank value leaves no field, and because emplace below
    // does not replace an existing entry.
    fields.erase(it);
    for (char& c : call)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (call.empty()) return;
    bool fits = call.size() <= SWL_WITH_MAX;
    for (char c : call) fits = fits && call_character(c);
    if (!fits)
        throw Error(i18n::text("Znak korespondenta: litery, cyfry i /.",
                               "The other station's call: letters, digits and /."));
    fields.emplace(WITH, std::move(call));
}

// Has to run after listening_report, which sets the SWL value tested here.
void heard_report(model::Qso& qso) {
    auto it = qso.fields.find("SWL");
    if (it != qso.fields.end() && (it->second == "Y" || it->second == "y")) qso.rst_rcvd.clear();
}

// With receive at 14195000 Hz, transmit at 14200000 Hz and the contact at 14195000, FREQ_RX gets
// the first in megahertz and frequency_hz becomes 14200000. A second call with the same reading
// changes nothing, because the contact is no longer on the receive frequency.
void split_frequencies(const rig::Status& status, model::Qso& qso) {
    if (!status.connected || status.split != true || !status.frequency_hz || !status.split_tx_hz) return;
    const std::uint64_t rx = *status.frequency_hz, tx = *status.split_tx_hz;
    if (rx == tx || qso.frequency_hz != rx) return;
    const std::optional<std::string_view> rx_band = bands::for_frequency(rx), tx_band = bands::for_frequency(tx);
    // Testing rx_band alone is enough: if only the transmit side has no band, the two optionals
    // differ.
    if (!rx_band || rx_band != tx_band) return;
    qso.fields["FREQ_RX"] = adif::megahertz(rx);
    qso.frequency_hz = tx;
}

void Desktop::split_frequencies(model::Qso& qso) const { desktop::split_frequencies(rig_status.copy(), qso); }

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

    // Answered before the settings are compared, because a successful save can itself raise the
    // serial. A retry still expecting serial 7 would otherwise be refused once 8 is stored.
    if (std::optional<std::string> logged = store::get_json<std::string>(conn, store::Table::meta, logged_key)) {
        if (*logged == digest) return saved;
        throw Error(std::string(RETRY_DIFFERS));
    }
    if (std::optional<std::string> rejected = store::get_json<std::string>(conn, store::Table::meta, rejected_key))
        throw Error(std::move(*rejected));

    const operating::Operating stored = store.operating();
    if (expected && !(*expected == stored)) throw Error(station_settings_changed());
    const std::optional<operating::Activity> activity = shared_records::active_activity(conn);
    const std::string now = now_text(desktop.clock());

    listening_report(entry.fields, store.listener());
    model::Qso qso = stored.contact(entry, now);
    if (!entry.start_utc) desktop.split_frequencies(qso);
    heard_report(qso);
    // Contest exchange: no program can be installed yet, so no switched-on
    // program's logging rules name the contest ("no program matches") and
    // nothing is completed here until the programs module exists.
    if (activity) {
        qso.fields[std::string(operating::ACTIVITY_ID_FIELD)] = activity->id.to_string();
        qso.fields[std::string(operating::ACTIVITY_NAME_FIELD)] = activity->name;
    }
    cty::complete(qso);

    operating::Operating next = stored;
    if (!stored.contest_id.empty() && next.serial < SERIAL_MAX) ++next.serial;
    const json::Value activity_seen = activity_value(activity);

    desktop.before_append(id);
    try {
        store.create_event_atomic(id, model::Change::put(std::move(qso)), {}, [&](sqlite::Connection& c) {
            if (store::get_json<std::string>(c, store::Table::meta, rejected_key))
                throw Error(std::string(ATTEMPT_REJECTED));
            // A missing record counts as default settings, so it passes only if the first read
            // gave the same.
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
        if (*logged == digest) return saved;
        throw Error(std::string(RETRY_DIFFERS));
    }
    return saved;
}

}  // namespace kelvorn::desktop
