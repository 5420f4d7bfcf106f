/*
 * Stores directory accounts as one ordered JSON list in a meta row and looked-up profiles as one
 * meta row per call. Each change to the accounts reads the whole list, edits it and writes it back
 * through save_lookup_accounts, which also retires the older single-account row. Passwords stay
 * out of these rows: an account carries only the UUID under which secure storage holds its
 * password. Cache reads treat a row of another version or one that does not parse as a miss, and
 * pruning deletes such rows.
 */
#include "store/lookup.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>
#include <optional>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::store {

namespace {

// Indexed by the numeric value of LookupProvider in both directions, so the order here must match
// the enum: a swap would make stored accounts read back as the other provider.
constexpr std::array<std::string_view, 2> PROVIDERS{"qrz", "ham_qth"};

// The position of a rule here is the index that the switch in LookupAccount::read receives, so
// reordering the fields means reordering the cases.
constexpr std::array<json::FieldRule, 3> ACCOUNT_FIELDS{{
    {"provider", true, false},
    {"username", true, false},
    {"secret", true, false},
}};
constexpr json::RecordShape ACCOUNT_SHAPE{"struct LookupAccount", ACCOUNT_FIELDS, true};

constexpr std::array<json::FieldRule, 3> CACHED_FIELDS{{
    {"version", true, false},
    {"profile", true, false},
    {"sources", false, false},
}};
// "sources" may be missing (an empty map) and keys of newer programs are
// skipped, so a cache row another version wrote still reads.
constexpr json::RecordShape CACHED_SHAPE{"struct CachedProfile", CACHED_FIELDS, true, true};

constexpr std::string_view ACCOUNTS_KEY = "lookup_accounts";
constexpr std::string_view LEGACY_ACCOUNT_KEY = "lookup_account";

// Trimming and upper-casing make differently typed forms of one call share a row: " sp1abc " and
// "SP1ABC" both give "lookup_cache/SP1ABC".
std::string cache_key(std::string_view call) {
    std::string key = "lookup_cache/";
    key += unicode::to_upper(unicode::trim(call));
    return key;
}

void delete_meta(sqlite::Connection& conn, std::string_view key) {
    sqlite::Statement st = conn.prepare("DELETE FROM meta WHERE id=?");
    st.bind_text(1, key);
    st.run();
}

}  // namespace

LookupAccount LookupAccount::read(json::Input& in) {
    LookupAccount a;
    json::read_record(in, ACCOUNT_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: a.provider = static_cast<LookupProvider>(in.read_enum(PROVIDERS)); break;
            case 1: in.read_string(a.username, "a string"); break;
            default: a.secret = json::read_uuid(in); break;
        }
    });
    return a;
}

void LookupAccount::write(json::Writer& w) const {
    w.begin_object();
    w.member("provider", PROVIDERS[static_cast<std::size_t>(provider)]);
    w.member("username", username);
    w.key("secret");
    json::write_uuid(w, secret);
    w.end_object();
}

// The cases follow the order of CACHED_FIELDS, with "sources" as the default one. The version is
// only read here; comparing it with CACHED_PROFILE_VERSION is left to the callers, so a row of
// another version can parse and still be turned down.
CachedProfile CachedProfile::read(json::Input& in) {
    CachedProfile c;
    json::read_record(in, CACHED_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: c.version = static_cast<std::uint32_t>(in.read_unsigned(UINT32_MAX, "u32")); break;
            case 1: c.profile = in.read_value(); break;
            default:
                c.sources.clear();
                json::read_map(in, [&](const std::string& key) {
                    c.sources.insert_or_assign(key, in.read_string("a string"));
                });
                break;
        }
    });
    return c;
}

void CachedProfile::write(json::Writer& w) const {
    w.begin_object();
    w.key("version");
    w.u64(version);
    w.key("profile");
    w.value(profile);
    w.key("sources");
    w.begin_object();
    for (const auto& [k, v] : sources) w.member(k, v);
    w.end_object();
    w.end_object();
}

// The list row wins as soon as it exists, even when it is empty, so removing the last account does
// not bring the older single account back. The older row is only read here, and it goes away with
// the next save.
std::vector<LookupAccount> Store::lookup_accounts() {
    if (auto list = get_json<std::vector<LookupAccount>>(conn_, Table::meta, ACCOUNTS_KEY)) return *list;
    if (auto one = get_json<LookupAccount>(conn_, Table::meta, LEGACY_ACCOUNT_KEY)) return {*one};
    return {};
}

// The first account in the list is the preferred one, which is why move_lookup_account changes the
// order.
std::optional<LookupAccount> Store::lookup_account() {
    std::vector<LookupAccount> list = lookup_accounts();
    if (list.empty()) return std::nullopt;
    return list.front();
}

// Two separate writes, so a caller that needs both or neither must hold a transaction around them,
// as moving and removing do.
void Store::save_lookup_accounts(const std::vector<LookupAccount>& accounts) {
    set_meta(conn_, ACCOUNTS_KEY, accounts);
    delete_meta(conn_, LEGACY_ACCOUNT_KEY);
}

// Keeps at most one new entry per provider: an existing account is overwritten in place and keeps
// its rank, while a new provider goes to the end. The user name is trimmed but the password is
// taken exactly as given, since spaces may belong to it.
LookupAccount Store::set_lookup_account(LookupProvider provider, std::string_view username,
                                        std::string_view password) {
    const std::string_view trimmed = unicode::trim(username);
    if (trimmed.empty()) throw Error(i18n::text("podaj nazwę użytkownika", "enter a user name"));
    if (password.empty()) throw Error(i18n::text("podaj hasło", "enter a password"));

    LookupAccount account{provider, std::string(trimmed), base::Uuid()};
    // The callback puts the fresh UUID into the list and returns the one it displaced, or none for
    // a new provider, so that swap_secret knows which older entry the list no longer names.
    account.secret = swap_secret(*this, base::SecretBuffer(password), [&](const base::Uuid& fresh) {
        std::vector<LookupAccount> list = lookup_accounts();
        std::optional<base::Uuid> replaced;
        const LookupAccount named{provider, account.username, fresh};
        auto it = std::find_if(list.begin(), list.end(), [&](const LookupAccount& a) { return a.provider == provider; });
        if (it != list.end()) {
            replaced = it->secret;
            *it = named;
        } else {
            list.push_back(named);
        }
        save_lookup_accounts(list);
        return replaced;
    });
    return account;
}

void Store::move_lookup_account(LookupProvider provider, bool up) {
    // The list is read under the write lock, so the positions compared and swapped cannot be
    // changed by another connection before the save.
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    std::vector<LookupAccount> list = lookup_accounts();
    auto it = std::find_if(list.begin(), list.end(), [&](const LookupAccount& a) { return a.provider == provider; });
    if (it == list.end()) return;
    const std::size_t at = static_cast<std::size_t>(it - list.begin());
    // The ends do not wrap round. With two accounts, moving index 1 down gives 1 + 1 >= 2 and
    // returns before the commit, with nothing written.
    if ((up && at == 0) || (!up && at + 1 >= list.size())) return;
    std::swap(list[at], list[up ? at - 1 : at + 1]);
    save_lookup_accounts(list);
    tx.commit();
}

// Without a provider every account is removed. The passwords are deleted only after the commit: if
// the database write fails, the accounts still listed keep their passwords.
void Store::remove_lookup_account(std::optional<LookupProvider> provider) {
    std::vector<LookupAccount> removed;
    {
        sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
        std::vector<LookupAccount> kept;
        for (LookupAccount& a : lookup_accounts())
            (!provider || a.provider == *provider ? removed : kept).push_back(std::move(a));
        save_lookup_accounts(kept);
        tx.commit();
    }
    for (const LookupAccount& a : removed) secure_->remove(a.secret);
}

base::SecretBuffer Store::lookup_password_of(const LookupAccount& account) {
    const std::string_view service = account.provider == LookupProvider::qrz ? "QRZ" : "HamQTH";
    // The service name is passed along with the UUID. The bytes read back must be valid UTF-8,
    // otherwise the caller gets an error instead of a password that could not be sent as text.
    base::SecretBuffer bytes = secure_store::read_password(*secure_, account.secret, service);
    if (!base::valid_utf8(bytes.view()))
        throw Error(i18n::text("hasło w magazynie kluczy jest uszkodzone", "the password in the keychain is damaged"));
    return bytes;
}

// The row is filed under the call inside the profile itself, so a profile without a string "call"
// is refused before anything is written.
void Store::cache_lookup(const json::Value& profile, const std::map<std::string, std::string>& sources) {
    const json::Value* call = profile.find("call");
    if (!call || !call->is_string()) throw kelvorn::fault("invalid type: profile without a call, expected a string `call`");
    set_meta(conn_, cache_key(call->as_string()), CachedProfile{CACHED_PROFILE_VERSION, profile, sources});
}

// The raw text is fetched first and parsed inside the try, so that a parse failure becomes a miss
// while a failure of the database read still reaches the caller.
std::optional<CachedProfile> Store::cached_lookup(std::string_view call) {
    const std::optional<std::string> text = detail::row_text(conn_, Table::meta, cache_key(call));
    if (!text) return std::nullopt;
    try {
        CachedProfile c = json::read_text<CachedProfile>(*text);
        if (c.version != CACHED_PROFILE_VERSION) return std::nullopt;
        return c;
    } catch (const Error&) {
        // An older or damaged entry is a miss: the lookup asks again and replaces it.
        return std::nullopt;
    }
}

std::size_t Store::prune_lookup_cache(const std::function<bool(const CachedProfile&)>& fresh) {
    sqlite::Transaction tx(conn_, sqlite::Begin::immediate);
    std::vector<std::string> stale;
    {
        // The key range, not LIKE: "_" would match any character there.
        sqlite::Statement st = conn_.prepare("SELECT id, json FROM meta WHERE id >= ?1 AND id < ?2");
        st.bind_text(1, "lookup_cache/");
        st.bind_text(2, "lookup_cache0");
        while (st.step()) {
            std::string id(st.column_text(0));
            bool keep = false;
            try {
                CachedProfile c = json::read_text<CachedProfile>(st.column_text(1));
                // The version is tested first, so `fresh` only sees profiles of the current
                // layout. An Error thrown by `fresh` also counts the row as stale.
                keep = c.version == CACHED_PROFILE_VERSION && fresh(c);
            } catch (const Error&) {
                keep = false;
            }
            if (!keep) stale.push_back(std::move(id));
        }
    }
    // Deleting waits until the SELECT is finished, so the rows are not changed under a running
    // cursor.
    for (const std::string& id : stale) delete_meta(conn_, id);
    tx.commit();
    return stale.size();
}

}  // namespace kelvorn::store
