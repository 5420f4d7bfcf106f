#pragma once
// LoTW: the accounts of a logbook (a login per account, its password only in
// secure storage), the TQSL program that signs uploads with the operator's
// certificate, the upload of waiting contacts through it, and the download of
// the LoTW report with the pairing of its confirmations to the log.
//
// Readers of the stored records skip members they do not know and refuse
// repeated ones; writers put members in field order and map keys ascending.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "confirmation_match/confirmation_match.hpp"
#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "model/view.hpp"
#include "store/stage.hpp"
#include "store/store.hpp"

namespace kelvorn::base {
class Clock;
}

namespace kelvorn::lotw {

inline constexpr std::string_view ACCOUNTS_KEY = "lotw_accounts_v1";
inline constexpr std::string_view UPLOAD_KEY = "lotw_upload_v1";
// The confirmation channel the sent marks are written through.
inline constexpr std::string_view SENT_CHANNEL = "lotw_sent";

// ---- accounts and settings ---------------------------------------------------------

struct Account {
    base::Uuid secret;  // the secure-storage entry holding the password
    std::string since;  // the earliest confirmation date the next download asks for

    static Account read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Account&, const Account&) = default;
};
using Accounts = std::map<std::string, Account>;  // login → account

// An account as the front end sees it: {"since", "user"}.
struct AccountView {
    std::string user;
    std::string since;
    void write(json::Writer& w) const;
};

struct Upload {
    std::string tqsl;                               // the chosen program; empty: searched for
    std::map<std::string, std::string> locations;   // station call → location last used

    static Upload read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Upload&, const Upload&) = default;
};

// A station location as TQSL keeps it: {"call", "name"}.
struct Location {
    std::string name;
    std::string call;
    void write(json::Writer& w) const;
    friend bool operator==(const Location&, const Location&) = default;
};

// A missing value reads as empty; a stored text that does not read fails.
Accounts accounts(store::Store& store);
Upload upload(store::Store& store);

// Adds the account of `user` (trimmed, ASCII upper case) with `password` as
// given, or gives an existing one a new password (its `since` kept). The
// password lives in a fresh entry every time; the old entry goes only after
// the map naming the new one is stored.
void configure(store::Store& store, std::string_view user, std::string_view password);
// Ascending login order.
std::vector<AccountView> configured(store::Store& store);
// Removes the account stored under exactly `user`, then its entry.
void disconnect(store::Store& store, std::string_view user);
// Every account's entry id, in login order.
std::vector<base::Uuid> secrets(store::Store& store);
// Keeps `path` (trimmed) as the chosen program; the remembered locations stay.
void set_tqsl(store::Store& store, std::string_view path);

// The TQSL program: the configured path (or the program inside it, when it is
// an application bundle), else the first "tqsl" of `path_variable` (the value
// of PATH, none when unset; an empty entry gives "tqsl"), "/usr/bin/tqsl" and
// "/usr/local/bin/tqsl". A candidate is a regular file, links followed.
std::optional<std::filesystem::path> find_tqsl_in(std::string_view configured,
                                                  std::optional<std::string_view> path_variable);
// find_tqsl_in with this process's PATH.
std::optional<std::filesystem::path> find_tqsl(std::string_view configured);

// The station locations of a station data text, in its order, read by plain
// text searches.
std::vector<Location> locations_of(std::string_view station_data);
// The locations of the station data file in `tqsldir` (when not empty) or in
// HOME's ".tqsl"; every failure gives the empty list.
std::vector<Location> locations_in(std::optional<std::string_view> tqsldir, std::optional<std::string_view> home);
// locations_in with this process's TQSLDIR and HOME.
std::vector<Location> locations();
// The five predefined XML entities replaced, "&amp;" last.
std::string unescape(std::string_view text);

// "Cannot connect to LoTW. Try again.", with no cause.
Error unreachable();

// ---- the views a command reads -------------------------------------------------------

// Contact views in ascending id order, kept alive by `keep` (a log cache value,
// or a vector of views the caller read).
struct Views {
    std::shared_ptr<const void> keep;
    std::vector<const model::QsoView*> by_id;
};
// Store::views() as a Views value.
Views store_views(store::Store& store);

// ---- the upload ---------------------------------------------------------------------

struct Pending {
    base::Uuid id;
    std::vector<std::string> heads;
    model::Qso qso;
};
// Station call (trimmed, ASCII upper case) → its waiting contacts, by id.
using WorkList = std::map<std::string, std::vector<Pending>>;

WorkList pending(const Views& views, const std::optional<std::set<base::Uuid>>& selection);
// The number of contacts each call of `pending` would list, without copying
// them; the views may come in any order.
std::map<std::string, std::uint64_t> waiting(const Views& views, const std::optional<std::set<base::Uuid>>& selection);

// {"call", "location", "waiting"}.
struct CallWaiting {
    std::string call;
    std::uint64_t waiting = 0;
    std::optional<std::string> location;
    void write(json::Writer& w) const;
};

// {"calls", "chosen", "locations", "tqsl"}.
struct Sending {
    std::optional<std::string> tqsl;
    std::string chosen;
    std::vector<Location> locations;
    std::vector<CallWaiting> calls;
    void write(json::Writer& w) const;
};

// The location proposed for `call`: the remembered one while TQSL still has a
// location of that name, else the only TQSL location of that call, else none.
std::optional<std::string> proposed(const Upload& settings, const std::vector<Location>& known,
                                    const std::string& call);

// Counts only, so the views may come in any order.
Sending sending_among(store::Store& store, const Views& views, const std::optional<std::set<base::Uuid>>& selection);

// {"call", "error", "location", "sent", "skipped"}.
struct Sent {
    std::string call;
    std::string location;
    std::uint64_t sent = 0;
    bool skipped = false;
    std::optional<std::string> error;
    // Of a run that left records out (exit 9): TQSL's line that says why, and
    // how many it did not send when it counts them.
    std::optional<std::string> reason;
    std::optional<std::uint64_t> not_sent;
    void write(json::Writer& w) const;
    friend bool operator==(const Sent&, const Sent&) = default;
};

struct Signed {
    int code = 0;      // the exit code, -1 for a program ended by a signal
    std::string text;  // its diagnostic output
};

// Signs and uploads one file; fails when the program did not run to its end.
class Signer {
public:
    virtual ~Signer() = default;
    virtual Signed upload(const std::filesystem::path& tqsl, std::string_view location,
                          const std::filesystem::path& file) = 0;
};

// TQSL itself: "-d -q -u -a compliant -l LOCATION FILE", this process's
// environment unchanged, 300 s and 2 MiB per output stream.
class Tqsl final : public Signer {
public:
    explicit Tqsl(base::Clock& clock) : clock_(clock) {}
    Signed upload(const std::filesystem::path& tqsl, std::string_view location,
                  const std::filesystem::path& file) override;

private:
    base::Clock& clock_;
};

// The upload file of one call's contacts: the header, then one record each.
std::string upload_file(const std::vector<Pending>& contacts);
// The row's error for a failed TQSL exit code and its diagnostic text.
std::string exit_message(int code, std::string_view text);
// The line of TQSL's diagnostic text that says what went wrong, if any.
// TQSL's trailing lines (its version, "Signing aborted.", "No records to
// upload", the final status) are passed over while a line says more.
std::optional<std::string> diagnostic_line(std::string_view text);
// Whether TQSL's text says that all `records` of the file were left out only
// because LoTW already holds them from this installation.
bool all_already_uploaded(std::string_view text, std::size_t records);
// How many records TQSL says it left out for their dates (of a run that
// ended with 9), when it says.
std::optional<std::uint64_t> not_sent_count(std::string_view text);
// Whether TQSL's text of a run that signed nothing says, in TQSL's English,
// that LoTW holds the records or why they were left out.
bool readable_outcome(std::string_view text);
// The row's error for a run that signed nothing whose text cannot be read.
std::string unreadable_message(std::string_view text);
// TQSL's preferences (~/.tqslapp) without their top-level Language entry,
// which wins over the locale TQSL runs in; nothing when they have none.
std::optional<std::string> without_language(std::string_view preferences);

// Sends each waiting call that `locations` names a location for, one TQSL run
// each, and marks the contacts of every run TQSL accepted right after it, in
// `steps` that give way to a writer that waits.
std::vector<Sent> send_among(store::Store& store, Signer& signer, const Views& views,
                             const std::map<std::string, std::string>& locations, std::string_view today,
                             const store::Progress& progress, const std::optional<std::set<base::Uuid>>& selection,
                             const store::BatchSteps& steps = {});

// ---- the report download --------------------------------------------------------------

class Http {
public:
    virtual ~Http() = default;
    // The report text for `login` since `since`; the error is the user's message.
    virtual std::string report(std::string_view login, std::string_view password, std::string_view since) = 0;
};

// The report over HTTPS from the LoTW host, on the calling thread.
class Web final : public Http {
public:
    std::string report(std::string_view login, std::string_view password, std::string_view since) override;
};

// The host of the LoTW web service.
std::string host();

// The APP_LOTW_LASTQSL value of the report's header, when it has a sound one.
std::optional<std::string> last_reported(std::string_view report);

// Base call of the station, the worked call (exact or its base call), band,
// mode group.
std::array<std::string, 4> slot_by(const model::Qso& qso, bool base);

// {"band", "call", "mode", "start_utc", "station"}.
using Unpaired = confirmation_match::UnpairedRecord;

// {"band", "logged_call", "lotw_call", "mode", "start_utc"}.
struct Loose {
    std::string lotw_call;
    std::string logged_call;
    std::string start_utc;
    std::string band;
    std::string mode;
    void write(json::Writer& w) const;
    friend bool operator==(const Loose&, const Loose&) = default;
};

struct Received {
    std::uint64_t confirmations = 0;
    std::uint64_t confirmed = 0;
    std::uint64_t already = 0;
    std::vector<std::string> unreadable;
    std::vector<Unpaired> unpaired;
    std::vector<Loose> loose;
    std::vector<confirmation_match::Ambiguous> ambiguous;
    void write(json::Writer& w) const;
};
// The answer as a value: every object's keys ascending.
json::Value received_value(const Received& received);

// Where the pairing step takes the views from, once every report is read.
using ViewSource = std::function<Views()>;

// One report per account, paired with the log; new confirmations written in
// one batch of `steps`, giving way to a writer that waits, then each
// account's since moved forward. A batch stopped between steps moves no
// since: the next download pairs the rest again.
Received receive(store::Store& store, Http& transport, const ViewSource& views, std::string_view today,
                 bool everything, const store::Progress& progress, const store::BatchSteps& steps = {});

// The pairing and the answer for records already read (what receive does after
// the downloads), without writing: the corrections in contact id order.
struct Reports {
    std::vector<confirmation_match::ServiceRecord> records;  // slim contacts and their minute flags
    std::vector<std::optional<std::string>> query_since;     // per record: the since its query used, if any
};
struct Paired {
    Received received;
    std::vector<store::Store::ContactChange> changes;
};
Paired pair_reports(const Reports& reports, const Views& views, std::string_view today);
// One account's report text read into `out`: of each record only what pairing
// and the answer need, with `since` beside it; what could not be read, by call
// and reason, into `unreadable`.
void read_report(std::string_view text, std::string_view login, const std::optional<std::string>& since,
                 Reports& out, std::vector<std::string>& unreadable);

}  // namespace kelvorn::lotw
