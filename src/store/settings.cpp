#include <fmt/core.h>

#include "base/error.hpp"
#include "base/text_memo.hpp"
#include "model/rules.hpp"
#include "store/store.hpp"
#include "store/versions.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::store {

namespace {

using SignedSetting = crypto::Signed<model::SettingRecord>;

constexpr std::size_t SETTING_VERSIONS = 4096;

// One version of a key; its digest is worked out only when two versions share
// their time and device, the one case it decides.
struct Version {
    const SignedSetting* record;
    std::optional<std::string> digest;

    const std::string& digest_text() {
        if (!digest) digest = crypto::digest(*record);
        return *digest;
    }
};

bool earlier(Version& a, Version& b) {
    const model::VersionKey ka{a.record->body.updated_at, a.record->body.device, {}};
    const model::VersionKey kb{b.record->body.updated_at, b.record->body.device, {}};
    if (model::earlier_version(ka, kb)) return true;
    if (model::earlier_version(kb, ka)) return false;
    return model::earlier_version({ka.updated_at, ka.device, a.digest_text()}, {kb.updated_at, kb.device, b.digest_text()});
}

// Every command reads the settings, some several times (the listener flag, the
// sync preferences, the programs' states), and the rows are rarely new: each
// row's text is parsed once per process.
std::vector<std::shared_ptr<const SignedSetting>> all_settings(sqlite::Connection& conn) {
    static base::TextMemo<SignedSetting> parsed(2 * SETTING_VERSIONS);
    std::vector<std::shared_ptr<const SignedSetting>> out;
    sqlite::CachedStatement st = conn.cached("SELECT json FROM settings ORDER BY id");
    while (st->step())
        out.push_back(parsed.get(st->column_text(0), [](std::string_view text) {
            return detail::read_whole<SignedSetting>(text);
        }));
    return out;
}

std::map<std::string, std::string> latest_under(sqlite::Connection& conn, std::string_view prefix, bool whole_key) {
    const std::vector<std::shared_ptr<const SignedSetting>> all = all_settings(conn);
    std::map<std::string, Version> best;
    for (const std::shared_ptr<const SignedSetting>& row : all) {
        const SignedSetting& s = *row;
        const std::string& key = s.body.key;
        if (whole_key ? key != prefix : key.compare(0, prefix.size(), prefix) != 0) continue;
        Version v{&s, std::nullopt};
        auto it = best.find(key);
        if (it == best.end())
            best.emplace(key, std::move(v));
        else if (earlier(it->second, v))
            it->second = std::move(v);
    }
    std::map<std::string, std::string> out;
    for (const auto& [key, v] : best) out.emplace(key, v.record->body.value);
    return out;
}

}  // namespace

void VersionTime::after(std::string_view stored) {
    const std::optional<model::VersionInstant> instant = model::version_instant(stored);
    if (!instant) return;
    // The whole milliseconds of the stored instant, finer digits dropped: one
    // more is strictly after it, however many fraction digits it was written with.
    const std::int64_t millis = instant->unix_seconds * 1000 + instant->nanoseconds / 1'000'000;
    if (millis >= at_) at_ = millis + 1;
}

std::string VersionTime::text() const { return base::format_utc_millis(at_); }

void check_grant(const crypto::Signed<model::Grant>& grant, const model::Context& context) {
    grant.verify(context.authority, crypto::tag::grant);
    if (grant.body.collection != context.collection) throw kelvorn::fault("wrong collection");
    const model::Device& d = grant.body.device;
    if (d.id.is_nil() || d.name.empty() || d.name.size() > 64) throw kelvorn::fault("invalid device");
    (void)crypto::public_key(d.signing_key);
    (void)crypto::public_key(d.transport_key);
}

crypto::Signed<model::Grant> Store::grant() {
    const PublicIdentity pub = get_meta<PublicIdentity>(conn_, IDENTITY_KEY);
    auto g = get_json<crypto::Signed<model::Grant>>(conn_, Table::grants, pub.device.id.to_string());
    if (!g) throw kelvorn::fault("no device grant");
    return std::move(*g);
}

void Store::authorize(const crypto::Signed<model::Grant>& grant, std::string_view transport_key) {
    const model::Context ctx = context();
    check_grant(grant, ctx);
    if (grant.body.device.transport_key != transport_key) throw kelvorn::fault("transport key does not match device grant");
    if (detail::row_text(conn_, Table::revocations, grant.body.device.id.to_string()))
        throw device_revoked();
}

Error device_revoked() { return Error(i18n::text("urządzenie zostało odłączone", "device revoked")); }

std::optional<std::string> Store::setting(std::string_view key) {
    auto values = latest_under(conn_, key, true);
    if (values.empty()) return std::nullopt;
    return std::move(values.begin()->second);
}

std::map<std::string, std::string> Store::settings_under(std::string_view prefix) {
    return latest_under(conn_, prefix, false);
}

bool Store::listener() {
    const std::optional<std::string> value = setting("listener");
    return value && *value == "yes";
}

namespace {

// This device may write settings: its own grant, checked against the key this
// profile holds, not the grant's own copy of it (a grant that names another
// transport key is not this device's to write with).
void check_own_grant(Store& store, sqlite::Connection& conn) {
    const crypto::Signed<model::Grant> own = store.grant();
    const PublicIdentity pub = get_meta<PublicIdentity>(conn, IDENTITY_KEY);
    store.authorize(own, pub.device.transport_key);
}

}  // namespace

void Store::write_setting(std::string_view key, std::string_view value) {
    check_own_grant(*this, conn_);
    // The secure storage is asked before the write lock is taken, not while
    // every other writer waits for it.
    const Identity id = identity();
    write_setting(key, value, id);
}

void Store::write_setting(std::string_view key, std::string_view value, const Identity& id) {
    check_own_grant(*this, conn_);

    // A savepoint inside the caller's transaction, else a write transaction of its
    // own: the versions read for the time below and the count are then the ones
    // the insert lands among.
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);

    // A version never sorts before one already stored for the key, even when this
    // device's clock is behind the writer of that version.
    VersionTime at(clock_->now_unix_millis());
    for (const SignedSetting& s : all_json<SignedSetting>(conn_, Table::settings))
        if (s.body.key == key) at.after(s.body.updated_at);
    const model::Context ctx = context();
    model::SettingRecord record{ctx.collection, std::string(key), id.device.id, at.text(),
                                std::string(value)};
    record.validate();
    const SignedSetting signed_record =
        SignedSetting::create(std::move(record), id.signing_secret.view(), crypto::tag::setting);
    {
        sqlite::Statement count = conn_.prepare("SELECT count(*) FROM settings");
        if (count.step() && count.column_int64(0) >= static_cast<std::int64_t>(SETTING_VERSIONS))
            throw Error(i18n::text("za dużo wersji ustawień w tym dzienniku", "too many setting versions in this collection"));
    }
    insert_json(conn_, Table::settings, crypto::digest(signed_record), signed_record);
    tx.commit();
}

}  // namespace kelvorn::store
