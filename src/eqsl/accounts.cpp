/*
 * Keeps the eQSL accounts as one JSON map in the store's meta table, where an account holds only
 * the id of its password's secure-storage entry. The functions that need the list read it from the
 * store again through accounts, so nothing is cached here. To log in for a station call,
 * account_for picks the user name and password_of then fetches the password by the entry's id.
 */
#include <array>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "eqsl/eqsl.hpp"
#include "i18n/i18n.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "secure_store/secure_store.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::eqsl {

namespace {

// The position in this table is the index that Account::read gets in its callback, so reordering
// the fields means changing the branches there too.
constexpr std::array<json::FieldRule, 2> ACCOUNT_FIELDS{{{"secret", true, false}, {"nickname", false, true}}};
constexpr json::RecordShape ACCOUNT_SHAPE{"struct Account", ACCOUNT_FIELDS, true};

constexpr std::size_t USER_LIMIT = 32;
constexpr std::size_t PASSWORD_LIMIT = 128;
constexpr std::size_t NICKNAME_LIMIT = 64;

bool user_byte(char c, bool listener) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           (listener && c == '-');
}

// A code point of U+0000..U+001F or U+007F..U+009F in valid UTF-8 text: the
// C1 range is encoded as C2 80..C2 9F.
bool has_control(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // C2 alone decides nothing: C2 85 (U+0085) is a control, while C2 A0 (U+00A0) passes.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

Account Account::read(json::Input& in) {
    Account a;
    json::read_record(in, ACCOUNT_SHAPE, [&](std::size_t i) {
        if (i == 0)
            a.secret = json::read_uuid(in);
        else
            in.read_string(a.nickname, "a string");
    });
    return a;
}

void Account::write(json::Writer& w) const {
    w.begin_object();
    w.key("secret");
    json::write_uuid(w, secret);
    w.member("nickname", nickname);
    w.end_object();
}

void AccountView::write(json::Writer& w) const {
    w.begin_object();
    w.member("user", user);
    w.member("nickname", nickname);
    w.end_object();
}

Accounts accounts(store::Store& store) {
    // The map reader keeps the later of two members with one name.
    return store::get_json<Accounts>(store.connection(), store::Table::meta, ACCOUNTS_KEY).value_or(Accounts{});
}

void configure(store::Store& store, std::string_view user, std::string_view password, std::string_view nickname) {
    // This form is the map key, so " sp1abc " and "SP1ABC" name one account and the second
    // replaces the first.
    const std::string name = unicode::ascii_upper(unicode::trim(user));
    // The password stays as given, only in a wiped buffer.
    const base::SecretBuffer secret(password);
    const std::string_view nick = unicode::trim(nickname);
    const bool listener = store.listener();

    bool user_ok = !name.empty() && name.size() <= USER_LIMIT;
    // Checked byte by byte, so a letter outside ASCII fails on its first byte. One bad byte keeps
    // the result false for the rest.
    for (char c : name) user_ok = user_ok && user_byte(c, listener);
    if (!user_ok)
        throw Error(i18n::text("Podaj nazwę użytkownika eQSL — zwykle to Twój znak.",
                               "Enter the eQSL user name — usually your callsign."));
    // The password is not trimmed, so spaces count towards its length and a single space is not
    // empty.
    if (secret.empty() || secret.size() > PASSWORD_LIMIT)
        throw Error(i18n::text("Podaj hasło do eQSL.", "Enter the eQSL password."));
    if (nick.size() > NICKNAME_LIMIT || has_control(nick))
        throw Error(i18n::text("QTH nickname może mieć najwyżej 64 znaki.",
                               "The QTH nickname may have at most 64 characters."));

    const std::string nick_text(nick);
    store::swap_secret_in<Accounts>(store, ACCOUNTS_KEY, secret,
                                    [&](Accounts& map, const base::Uuid& fresh) -> std::optional<base::Uuid> {
                                        std::optional<base::Uuid> replaced;
                                        // The old entry's id must be read before insert_or_assign
                                        // overwrites it, or nothing could name the entry to
                                        // remove. A new user name returns none.
                                        if (auto it = map.find(name); it != map.end()) replaced = it->second.secret;
                                        map.insert_or_assign(name, Account{fresh, nick_text});
                                        return replaced;
                                    });
}

std::vector<AccountView> configured(store::Store& store) {
    std::vector<AccountView> out;
    for (const auto& [user, account] : accounts(store)) out.push_back(AccountView{user, account.nickname});
    return out;
}

void disconnect(store::Store& store, std::string_view user) {
    store::drop_account_secret<Accounts>(store, ACCOUNTS_KEY, user);
}

std::vector<base::Uuid> secrets(store::Store& store) { return store::account_secrets(accounts(store)); }

// Gives a form for comparing only, not the stored user name: " sp-1abc" becomes "SP1ABC". Bytes
// outside a..z are kept as they are, apart from the dropped "-".
std::string account_key(std::string_view text) {
    const std::string_view trimmed = unicode::trim(text);
    std::string key;
    key.reserve(trimmed.size());
    for (char c : trimmed) {
        if (c == '-') continue;
        key += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return key;
}

const std::string* account_for(const Accounts& accounts, std::string_view station_callsign) {
    const std::string key = account_key(station_callsign);
    // The map is walked instead of searched with find, because its keys are user names that may
    // still contain "-". If both "SP-123" and "SP123" are stored, "SP-123" wins for either call,
    // since "-" sorts before "1".
    for (const auto& [user, account] : accounts)
        if (account_key(user) == key) return &user;
    return nullptr;
}

base::SecretBuffer password_of(store::Store& store, const std::string& user, const Account& account) {
    base::SecretBuffer bytes =
        secure_store::read_password(*store.secure_store(), account.secret, fmt::format("eQSL ({})", user));
    if (!base::valid_utf8(bytes.view())) {
        // The offset is taken while the bytes are still there, since the next line clears them.
        // The error message carries only this number and no part of the password.
        const std::size_t at = base::first_invalid_utf8(bytes.view());
        bytes.clear();
        throw kelvorn::fault(fmt::format("invalid UTF-8 sequence at byte {}", at));
    }
    return bytes;
}

}  // namespace kelvorn::eqsl
