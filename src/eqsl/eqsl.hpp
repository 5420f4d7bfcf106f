#pragma once
// eQSL: the accounts of a logbook (a user name with a QTH nickname, the
// password only in secure storage), the upload of waiting contacts in batches
// of 50 with the reading of eQSL's answer, and the download of every account's
// inbox with the pairing of its cards to the local contacts.
//
// The service is reached only through `eqsl::Http`; `eqsl::Web` is the HTTPS
// form of it. Passwords stay in wiped buffers: the multipart body, the inbox
// page address and every copy read from secure storage. Texts of eQSL that a
// message or a reason quotes have the password replaced by "***" and are cut
// short, since an answer may be megabytes on one line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "confirmation_match/confirmation_match.hpp"
#include "http/http.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "model/view.hpp"
#include "store/stage.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::eqsl {

// ---- accounts ---------------------------------------------------------------

inline constexpr std::string_view ACCOUNTS_KEY = "eqsl_accounts_v1";

struct Account {
    base::Uuid secret;     // the secure-storage entry holding the password
    std::string nickname;  // the QTH nickname; may be empty

    // Unknown members skipped, a repeated one refused, `nickname` defaulted to
    // ""; the array [secret, nickname] is read too.
    static Account read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Account&, const Account&) = default;
};

// User name (trimmed, upper case) → account; a name stored twice keeps the later.
using Accounts = std::map<std::string, Account>;

struct AccountView {
    std::string user;
    std::string nickname;
    void write(json::Writer& w) const;
    friend bool operator==(const AccountView&, const AccountView&) = default;
};

// The stored list; an absent key is an empty list, a text that does not read fails.
Accounts accounts(store::Store& store);
// Checks the user name, the password and the nickname (in this order), then
// stores the password under a fresh entry and the account under the user name,
// removing the entry of an account it replaces.
void configure(store::Store& store, std::string_view user, std::string_view password, std::string_view nickname);
std::vector<AccountView> configured(store::Store& store);
// Removes the account stored under exactly `user`, then its entry.
void disconnect(store::Store& store, std::string_view user);
// Every account's entry, in list order.
std::vector<base::Uuid> secrets(store::Store& store);

// Trimmed, ASCII upper case, every "-" removed.
std::string account_key(std::string_view text);
// The user name of the first account (ascending) whose key is the station
// call's; null when none. The pointer is into `accounts`.
const std::string* account_for(const Accounts& accounts, std::string_view station_callsign);

// The account's password from secure storage, in a wiped buffer; it must be UTF-8.
base::SecretBuffer password_of(store::Store& store, const std::string& user, const Account& account);

// ---- the transport ----------------------------------------------------------

class Http {
public:
    virtual ~Http() = default;
    // Posts one upload file; eQSL's answer text, or kelvorn::Error with the user's message.
    virtual std::string upload(std::string_view user, std::string_view password, std::string_view file) = 0;
    // The account's inbox file; empty when eQSL reports an empty inbox.
    virtual std::string inbox(std::string_view user, std::string_view password, std::string_view nickname) = 0;
};

// Makes the UUIDs of the multipart boundaries.
using UuidSource = std::function<base::Uuid()>;

class Web final : public Http {
public:
    explicit Web(UuidSource boundary = &base::Uuid::v4) : boundary_(std::move(boundary)) {}
    std::string upload(std::string_view user, std::string_view password, std::string_view file) override;
    std::string inbox(std::string_view user, std::string_view password, std::string_view nickname) override;

private:
    UuidSource boundary_;
};

inline constexpr std::size_t ANSWER_CAP = 2'097'152;
inline constexpr std::size_t PAGE_CAP = 2'097'152;
inline constexpr std::size_t FILE_CAP = 67'108'864;
// The longest piece of eQSL's text a message or a reason quotes, in bytes.
inline constexpr std::size_t QUOTE_LIMIT = 300;

// "https://" + the eQSL host.
std::string site();

// "Cannot connect to eQSL. Try again."
Error unreachable();

// Runs the request with `cap` as its byte cap and gives the body as text
// (invalid UTF-8 shown as U+FFFD). A status outside 200..299 fails with its
// code and reason phrase, a body above the cap with "eQSL answer too large"
// (exactly the cap passes), any other failure with unreachable().
std::string body(http::Exchange request, std::size_t cap);

// The multipart body of one upload, in a wiped buffer (it holds the password).
base::SecretBuffer multipart(std::string_view boundary, std::string_view user, std::string_view password,
                             std::string_view file);
// "kelvorn-" and the UUID's 32 hex digits.
std::string boundary_of(const base::Uuid& uuid);

// ---- upload -----------------------------------------------------------------

inline constexpr std::size_t BATCH = 50;

struct Rejected {
    base::Uuid id;
    std::string call;
    std::string reason;
    void write(json::Writer& w) const;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};

struct Outcome {
    std::uint64_t added = 0;
    std::uint64_t duplicates = 0;
    std::vector<Rejected> rejected;
    std::uint64_t other_station = 0;
    void write(json::Writer& w) const;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// What one answer of eQSL said.
struct Reading {
    std::vector<std::string> problems;  // "bad" warning lines, quoted
    std::uint64_t added = 0;
    std::uint64_t duplicates = 0;
    std::string result_line;  // the result line counted, quoted
    std::string first_other;  // the first non-empty line that is no result line, quoted
};

// Reads eQSL's answer (text or HTML). Error lines and an answer without a
// counted result line fail; quoted lines have `password` scrubbed and are cut.
Reading read(std::string_view answer, std::string_view password);

// eQSL's text as a message or a reason may quote it: every occurrence of the
// password (as sent and form-encoded) replaced by "***", then cut to
// QUOTE_LIMIT bytes at a character boundary with "…".
std::string quoted(std::string_view text, std::string_view password);

// One upload record and the file around records.
std::string record(const model::Qso& contact, std::string_view nickname);
std::string file(std::span<const std::string> records);

struct PendingContact {
    base::Uuid id;
    std::vector<std::string> heads;
    model::Qso qso;
};
struct Pending {
    std::vector<PendingContact> contacts;  // by start, then by id
    std::uint64_t other_station = 0;
};

// `views` in ascending id order; `ids`: only those contacts (none: all).
Pending pending(const Accounts& accounts, std::span<const model::QsoView* const> views,
                const std::optional<std::vector<base::Uuid>>& ids);
// (waiting, other_station) over every contact.
std::pair<std::uint64_t, std::uint64_t> waiting(const Accounts& accounts,
                                                std::span<const model::QsoView* const> views);

// Uploads the waiting contacts among `ids` and marks those eQSL took, all in
// one batch of `steps` after every account is done, giving way to a writer
// that waits; `today` is "%Y-%m-%d".
Outcome send(store::Store& store, Http& transport, std::span<const model::QsoView* const> views,
             const std::optional<std::vector<base::Uuid>>& ids, std::string_view today,
             const store::Progress& progress, const store::BatchSteps& steps = {});

// ---- inbox ------------------------------------------------------------------

inline constexpr std::int64_t TOLERANCE = 3600;

// The file link as the page writes it; none for an empty inbox.
std::optional<std::string> inbox_link(std::string_view page);
// The file's address: `link` resolved against `page_address`, checked to stay
// on the eQSL site over https on port 443 without user info, its fragment dropped.
// In a wiped buffer: a link without a path keeps the page's query.
base::SecretBuffer inbox_file(std::string_view page_address, std::string_view link);

using SlotKey = std::array<std::string, 4>;
// Account key of the station, call (base call with `base`), band, mode key.
SlotKey slot_by(const model::Qso& qso, bool base);

using Unpaired = confirmation_match::UnpairedRecord;

struct Loose {
    std::string card_call;
    std::string logged_call;
    std::string start_utc;
    std::string band;
    std::string mode;
    void write(json::Writer& w) const;
    friend bool operator==(const Loose&, const Loose&) = default;
};

struct Received {
    std::uint64_t cards = 0;
    std::uint64_t confirmed = 0;
    std::uint64_t already = 0;
    std::vector<Unpaired> unpaired;
    std::vector<Loose> loose;
    std::vector<confirmation_match::Ambiguous> ambiguous;
    void write(json::Writer& w) const;
    friend bool operator==(const Received&, const Received&) = default;
};

// One card as the walk keeps it: only what pairing and marking read.
using Card = confirmation_match::ServiceRecord;
// Reads one inbox file into slim cards of `user`, appended to `cards`.
void read_cards(std::string_view text, const std::string& user, std::vector<Card>& cards);

struct Candidate {
    const model::QsoView* view = nullptr;
    const model::Qso* qso = nullptr;  // the view's current contact
};
// The live contacts of `views` (ascending id) that pairing may take.
std::vector<Candidate> candidates(std::span<const model::QsoView* const> views);

// The pairing step: the answer and the corrections, in id order.
struct Pairing {
    Received received;
    std::vector<std::pair<base::Uuid, std::pair<std::vector<std::string>, model::Qso>>> changes;
};
Pairing pair_cards(std::span<const Card> cards, std::span<const Candidate> candidates, std::string_view today);

// Contact views in ascending id order, kept alive by `keep`.
struct Views {
    std::shared_ptr<const void> keep;
    std::vector<const model::QsoView*> by_id;
};
// Where the pairing takes the views from, once every inbox is read: a contact
// logged or edited during the downloads is then paired as it stands.
using ViewSource = std::function<Views()>;

// Downloads every account's inbox, pairs the cards and writes the newly
// confirmed contacts in one batch of `steps`, giving way to a writer that
// waits; `today` is "%Y-%m-%d".
Received receive(store::Store& store, Http& transport, const ViewSource& views, std::string_view today,
                 const store::Progress& progress, const store::BatchSteps& steps = {});
// The same over views the caller read before.
Received receive(store::Store& store, Http& transport, std::span<const model::QsoView* const> views,
                 std::string_view today, const store::Progress& progress, const store::BatchSteps& steps = {});

}  // namespace kelvorn::eqsl
