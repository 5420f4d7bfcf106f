/*
 * Handles the display names of the logbook and its devices, the check on dashed call signs and the
 * relay address. Names are settings written with this device's identity: the logbook has one key,
 * and each device has its own under a common prefix. Both renaming methods check the text, load
 * the identity and only then open the write transaction.
 */
#include <fmt/core.h>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::store {

namespace {

constexpr std::string_view DEVICE_NAME_PREFIX = "device_name:";
constexpr std::string_view LOGBOOK_NAME = "logbook_name";
constexpr std::string_view DEFAULT_LOGBOOK_NAME = "Osobisty";

// Turns a parse failure into none, so that one malformed settings key is skipped rather than
// ending the whole listing.
std::optional<base::Uuid> uuid_of(std::string_view text) {
    try {
        return base::Uuid::parse(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

std::map<base::Uuid, std::string> Store::device_names() {
    std::map<base::Uuid, std::string> out;
    // Ascending by key, so of two spellings of one UUID the later key wins.
    for (auto& [key, value] : settings_under(DEVICE_NAME_PREFIX)) {
        if (key.size() <= DEVICE_NAME_PREFIX.size()) continue;
        if (auto id = uuid_of(std::string_view(key).substr(DEVICE_NAME_PREFIX.size())))
            out.insert_or_assign(*id, std::move(value));
    }
    return out;
}

// A name from the settings overrides the one the device record carries; without one, the record
// comes back unchanged.
model::Device Store::named(model::Device device) {
    auto names = device_names();
    if (auto it = names.find(device.id); it != names.end()) device.name = std::move(it->second);
    return device;
}

// The setting comes first, then the plain meta row of the same key, then the default. A later
// set_logbook_name therefore hides the meta row without deleting it.
std::string Store::logbook_name() {
    if (std::optional<std::string> signed_name = setting(LOGBOOK_NAME)) return *signed_name;
    if (auto legacy = get_json<std::string>(conn_, Table::meta, LOGBOOK_NAME)) return *legacy;
    return std::string(DEFAULT_LOGBOOK_NAME);
}

// Returns a view into `name`, so the caller's text must outlive the result. The limit counts
// characters, not bytes, after trimming: 64 pass and 65 are refused.
std::string_view Store::checked_logbook_name(std::string_view name) {
    const std::string_view trimmed = unicode::trim(name);
    if (trimmed.empty()) throw Error(i18n::text("podaj nazwę dziennika", "enter a log name"));
    if (unicode::count_characters(trimmed) > 64)
        throw Error(i18n::text("nazwa dziennika jest za długa", "the log name is too long"));
    return trimmed;
}

void Store::set_logbook_name(std::string_view name) {
    const std::string_view trimmed = checked_logbook_name(name);
    // The signing key is read before the write lock: a keyring prompt must
    // not hold every other writer.
    const Identity id = identity();
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    write_setting(LOGBOOK_NAME, trimmed, id);
    tx.commit();
}

void Store::rename_device(std::string_view name) {
    const std::string_view trimmed = unicode::trim(name);
    if (trimmed.empty()) throw Error(i18n::text("podaj nazwę urządzenia", "enter a device name"));
    if (trimmed.size() > 64)
        throw Error(i18n::text("nazwa urządzenia jest za długa", "the device name is too long"));
    // The read of the current name and the new version are one write, so two
    // renames cannot both decide from the same old state; the signing key is
    // read before it.
    const Identity id = identity();
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    const base::Uuid self = get_meta<PublicIdentity>(conn_, IDENTITY_KEY).device.id;
    const auto names = device_names();
    // An unchanged name writes no new version. The comparison is with the settings only, so a
    // device that has no entry yet gets one even if its own record already bears that name.
    if (auto it = names.find(self); it != names.end() && it->second == trimmed) return;
    write_setting(std::string(DEVICE_NAME_PREFIX) + self.to_string(), trimmed, id);
    tx.commit();
}

// Only a dash matters: "SP1ABC/P" passes without a look at the logbook's kind, while "SP-1234" in
// either field requires a listener's logbook.
void Store::own_calls_fit(std::string_view station_callsign, std::string_view operator_call) {
    if (station_callsign.find('-') == std::string_view::npos && operator_call.find('-') == std::string_view::npos)
        return;
    if (listener()) return;
    throw Error(i18n::text(
        "Znak z myślnikiem to numer nasłuchowca — pasuje tylko do dziennika nasłuchowca.",
        "A call with a dash is a listener's number — it belongs in a listener's logbook only."));
}

// No address deletes the row instead of storing a null, so an unset relay is simply an absent row.
void Store::set_relay(const std::optional<std::string>& address) {
    if (address) {
        set_meta(conn_, "relay", *address);
        return;
    }
    sqlite::Statement st = conn_.prepare("DELETE FROM meta WHERE id=?");
    st.bind_text(1, "relay");
    st.run();
}

}  // namespace kelvorn::store
