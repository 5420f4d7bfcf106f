/*
 * Keeps two JSON maps in the meta table, station calls to the ids of their stored keys and contact
 * ids to receipts, and manages the keys those ids lead to. configure() normalises its input, has
 * QRZ accept the key, then swaps key and map entry through one store helper; key_of() later turns
 * an Account back into the key. Receipts have two routes over the same row: receipts() and
 * save_receipts() handle a whole map, while each_receipt() and save_receipts_text() let a caller
 * work entry by entry. receipts() is built on each_receipt(), so both accept the same text.
 */
#include "qrz/accounts.hpp"

#include <array>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "json/writer.hpp"
#include "qrz/api.hpp"
#include "secure_store/secure_store.hpp"
#include "sqlite/sqlite.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::qrz {

namespace {

constexpr std::array<json::FieldRule, 1> ACCOUNT_FIELDS{{{"secret", true, false}}};
constexpr json::RecordShape ACCOUNT_SHAPE{"struct Account", ACCOUNT_FIELDS, true};

// The order of the rows must match the cases in Receipt::read, where checked_at is the default
// case.
constexpr std::array<json::FieldRule, 3> RECEIPT_FIELDS{{
    {"fingerprint", true, false},
    {"confirmed", true, false},
    {"checked_at", true, false},
}};
constexpr json::RecordShape RECEIPT_SHAPE{"struct Receipt", RECEIPT_FIELDS, true};

// A little more than the text of one receipt in the map (its id, a digest, a
// flag and a time take 176 bytes), so that a whole map fits at once.
constexpr std::size_t RECEIPT_TEXT = 180;

// Both limits count bytes after trimming; since the accepted characters are all ASCII, bytes and
// characters are the same number for input that passes.
constexpr std::size_t CALL_LIMIT = 32;
constexpr std::size_t KEY_LIMIT = 128;

bool alnum(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

Account Account::read(json::Input& in) {
    Account a;
    // The shape has a single field, so the index carries no information and is ignored.
    json::read_record(in, ACCOUNT_SHAPE, [&](std::size_t) { a.secret = json::read_uuid(in); });
    return a;
}

void Account::write(json::Writer& w) const {
    w.begin_object();
    w.key("secret");
    json::write_uuid(w, secret);
    w.end_object();
}

Receipt Receipt::read(json::Input& in) {
    Receipt r;
    json::read_record(in, RECEIPT_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(r.fingerprint, "a string"); break;
            case 1: r.confirmed = in.read_bool(); break;
            default: in.read_string(r.checked_at, "a string"); break;
        }
    });
    return r;
}

// Both forms of write share one body, so a receipt written from its parts has the same text as one
// written from a Receipt.
void Receipt::write(json::Writer& w) const { write(w, fingerprint, confirmed, checked_at); }

void Receipt::write(json::Writer& w, std::string_view fingerprint, bool confirmed, std::string_view checked_at) {
    w.begin_object();
    w.member("fingerprint", fingerprint);
    w.key("confirmed");
    w.boolean(confirmed);
    w.member("checked_at", checked_at);
    w.end_object();
}

Accounts accounts(store::Store& store) {
    return store::get_json<Accounts>(store.connection(), store::Table::meta, ACCOUNTS_KEY).value_or(Accounts{});
}

Receipts receipts(store::Store& store) {
    Receipts out;
    // If the text names the same id twice, the later entry wins. The map is local, so a text that
    // fails halfway gives the caller an exception and no partial map.
    each_receipt(store, [&](const base::Uuid& id, Receipt&& r) { out.insert_or_assign(id, std::move(r)); });
    return out;
}

void save_receipts(store::Store& store, const Receipts& receipts) {
    // The text set_meta writes, into one buffer of about its size instead of
    // one that doubles, copying megabytes at each step.
    std::string text;
    text.reserve(receipts_text_room(receipts.size()));
    json::CompactWriter w(text);
    store::detail::write_value(w, receipts);
    save_receipts_text(store, text);
}

void each_receipt(store::Store& store, const std::function<void(const base::Uuid&, Receipt&&)>& each) {
    sqlite::CachedStatement st = store.connection().cached("SELECT json FROM meta WHERE id=?");
    st->bind_text(1, RECEIPTS_KEY);
    // No row means no receipts were ever saved: the walk ends without calling `each`, which
    // receipts() turns into an empty map.
    if (!st->step()) return;
    // Read where SQLite holds the text, as get_json reads it but for the copy:
    // a whole log's receipts run to megabytes, and copying them first costs
    // about as much as reading them. As read_whole reads a map keyed by ids,
    // entry by entry.
    json::StreamInput in(st->column_text(0));
    // Entries are handed over as they are read, before the rest of the text has been checked. A
    // broken fifth entry fails after `each` has already seen four, so a caller must not treat what
    // it has received as complete until the function returns.
    json::read_map(in, [&](const std::string& key) {
        const base::Uuid id = json::uuid_key(in, key);
        each(id, Receipt::read(in));
    });
    in.finish();
}

void save_receipts_text(store::Store& store, const std::string& text) {
    store::detail::set_meta_text(store.connection(), RECEIPTS_KEY, text);
}

// The 2 is for the outer braces, so no receipts need 2 bytes and 1000 need 180002. This is a size
// to reserve, not a limit: a longer text still grows the string.
std::size_t receipts_text_room(std::size_t count) noexcept { return 2 + count * RECEIPT_TEXT; }

std::vector<std::string> configured(store::Store& store) {
    std::vector<std::string> calls;
    for (const auto& [call, account] : accounts(store)) calls.push_back(call);
    return calls;
}

std::vector<base::Uuid> secrets(store::Store& store) { return store::account_secrets(accounts(store)); }

void configure(store::Store& store, Http& transport, std::string_view call, std::string_view key) {
    // The call is normalised before it is checked and used as the map key, so " ab/p " and "AB/P"
    // name the same account. Capitals are made for ASCII letters alone; an accented letter stays
    // as it is and then fails the check below.
    std::string normal(unicode::trim(call));
    for (char& c : normal)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    bool call_ok = !normal.empty() && normal.size() <= CALL_LIMIT;
    for (char c : normal) call_ok = call_ok && (alnum(c) || c == '/');
    if (!call_ok)
        throw Error(i18n::text("Podaj znak dziennika QRZ, łącznie z /P, jeśli go używasz.",
                               "Enter the QRZ logbook callsign, including /P if you use it."));

    // The key trimmed, only in a wiped buffer.
    const base::SecretBuffer trimmed(unicode::trim(key));
    // The characters allowed are letters, digits and "-", the one separator that redact() also
    // knows how to leave out when it masks a key.
    bool key_ok = !trimmed.empty() && trimmed.size() <= KEY_LIMIT;
    for (char c : trimmed.view()) key_ok = key_ok && (alnum(c) || c == '-');
    if (!key_ok)
        throw Error(i18n::text("Podaj klucz Logbook API z ustawień dziennika QRZ.",
                               "Enter the Logbook API key from the QRZ logbook settings."));

    // QRZ is asked before the write transaction begins; only its success counts.
    (void)verdict(exchange(transport, trimmed.view(), "STATUS"), trimmed.view());

    // The callback works on the map and reports which secret the new one displaces, so that the
    // helper can remove that entry.
    store::swap_secret_in<Accounts>(store, ACCOUNTS_KEY, trimmed,
                                    [&](Accounts& map, const base::Uuid& fresh) -> std::optional<base::Uuid> {
                                        std::optional<base::Uuid> replaced;
                                        // The old id has to be taken before insert_or_assign
                                        // overwrites it. With no earlier account it stays empty,
                                        // and there is nothing to remove.
                                        if (auto it = map.find(normal); it != map.end()) replaced = it->second.secret;
                                        map.insert_or_assign(normal, Account{fresh});
                                        return replaced;
                                    });
}

// The call is not trimmed or upper-cased here. As configure() stores "AB/P", passing "ab/p" does
// not match it; the strings from configured() do.
void disconnect(store::Store& store, std::string_view call) {
    store::drop_account_secret<Accounts>(store, ACCOUNTS_KEY, call);
}

base::SecretBuffer key_of(store::Store& store, const Account& account, std::string_view call) {
    base::SecretBuffer bytes =
        secure_store::read_password(*store.secure_store(), account.secret, fmt::format("QRZ Logbook ({})", call));
    if (!base::valid_utf8(bytes.view())) {
        // The offset is worked out before the buffer is cleared, because afterwards there are no
        // bytes left to examine. The cause of the error carries this number and none of the key's
        // bytes.
        const std::size_t at = base::first_invalid_utf8(bytes.view());
        bytes.clear();
        throw Error(i18n::text("Nie można odczytać klucza QRZ.", "Cannot read the QRZ key."),
                    kelvorn::fault(fmt::format("invalid UTF-8 sequence at byte {}", at)));
    }
    return bytes;
}

}  // namespace kelvorn::qrz
