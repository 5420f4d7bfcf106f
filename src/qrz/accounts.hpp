#pragma once
// The QRZ logbook accounts of a logbook (one API key per station call, the key
// only in secure storage) and the receipts of checked contacts, both meta
// values. Readers skip members they do not know; writers put the members in
// field order and map keys ascending.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::qrz {

class Http;

inline constexpr std::string_view ACCOUNTS_KEY = "qrz_logbook_accounts_v1";
inline constexpr std::string_view RECEIPTS_KEY = "qrz_logbook_receipts_v1";

struct Account {
    base::Uuid secret;  // the secure-storage entry holding the key

    static Account read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Account&, const Account&) = default;
};

struct Receipt {
    std::string fingerprint;
    bool confirmed = false;
    std::string checked_at;  // "2025-01-31T12:34:56Z"

    static Receipt read(json::Input& in);
    void write(json::Writer& w) const;
    // The same object from its parts, for writers that hold them elsewhere.
    static void write(json::Writer& w, std::string_view fingerprint, bool confirmed, std::string_view checked_at);
    friend bool operator==(const Receipt&, const Receipt&) = default;
};

using Accounts = std::map<std::string, Account>;  // station call → account
using Receipts = std::map<base::Uuid, Receipt>;   // contact id → receipt

// Missing values read as empty maps; a stored text that does not read fails.
Accounts accounts(store::Store& store);
Receipts receipts(store::Store& store);
void save_receipts(store::Store& store, const Receipts& receipts);
// The stored receipts one at a time, in their text's order, read as receipts()
// reads them (and failing where it fails) but never gathered into a map: a
// whole log's map is tens of megabytes next to the texts it is read from and
// written to. `each` may throw to stop the walk.
void each_receipt(store::Store& store, const std::function<void(const base::Uuid&, Receipt&&)>& each);
// The text save_receipts writes for `receipts`, stored as it is; for a writer
// that makes it entry by entry.
void save_receipts_text(store::Store& store, const std::string& text);
// Room for the text of `count` receipts at once.
std::size_t receipts_text_room(std::size_t count) noexcept;

// The calls with an account, ascending.
std::vector<std::string> configured(store::Store& store);
// Checks the call and the key, asks QRZ for STATUS with the key, then stores
// the key in a fresh entry and the account under the call (trimmed, upper
// case), replacing the call's earlier account and removing its entry.
void configure(store::Store& store, Http& transport, std::string_view call, std::string_view key);
// Removes the account stored under exactly `call`, then its entry.
void disconnect(store::Store& store, std::string_view call);
// Every account's entry id, in map order.
std::vector<base::Uuid> secrets(store::Store& store);

// The key of the account of `call`, read from secure storage into a wiped
// buffer; it must be UTF-8 ("Cannot read the QRZ key.", quoting none of it).
base::SecretBuffer key_of(store::Store& store, const Account& account, std::string_view call);

}  // namespace kelvorn::qrz
