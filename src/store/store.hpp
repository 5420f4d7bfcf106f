#pragma once
// The open profile of one logbook on one device: one SQLite connection to
// "kelvorn.sqlite3" in the profile folder and a shared handle of the secure
// storage that holds the device's secrets. Owned by one command or thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "model/collection.hpp"
#include "model/view.hpp"
#include "secure_store/secure_store.hpp"
#include "sqlite/sqlite.hpp"
#include "store/bundle.hpp"
#include "store/identity.hpp"
#include "store/lookup.hpp"
#include "store/schema.hpp"
#include "store/stage.hpp"
#include "store/tables.hpp"

// Records of modules above the store that its members below take or give.
namespace kelvorn::operating {
struct Operating;
struct Preset;
}  // namespace kelvorn::operating
namespace kelvorn::equipment {
class Hardware;
}  // namespace kelvorn::equipment
namespace kelvorn::field {
struct Request;
struct State;
struct Correspondent;
struct Listing;
}  // namespace kelvorn::field
namespace kelvorn::programs {
struct Progress;
}  // namespace kelvorn::programs

namespace kelvorn::projection {
struct Incoming;
}

namespace kelvorn::store {

struct Writer;

// Every id of `table`, ascending by bytes: the sync inventory compares these sets.
std::set<std::string> row_ids(sqlite::Connection& conn, Table table);

inline constexpr std::string_view DATABASE_FILE = "kelvorn.sqlite3";
// Meta row of this device's operating state (local, never synced).
inline constexpr std::string_view OPERATING_KEY = "operating";
// In the order creation tests and clean-up removes them.
inline constexpr std::string_view COMPANION_FILES[] = {
    "kelvorn.sqlite3-wal", "kelvorn.sqlite3-shm", "kelvorn.sqlite3-journal"};

// The collection a new profile starts: its id and the authority secret as 64
// lowercase hex characters.
struct NewCollection {
    base::Uuid collection;
    base::SecretBuffer authority_secret;
};

// The checks every stored or received grant passes: the authority's signature,
// the collection, a usable device record.
void check_grant(const crypto::Signed<model::Grant>& grant, const model::Context& context);

// After a committed erasure: moves the write-ahead log into the database and
// empties it, so erased content leaves the log file too. Housekeeping only: the
// erasure stands whatever happens here, and reporting a failure would make the
// caller retry work that is done (a retried purge is refused, a restore would
// throw a fully merged profile away). A checkpoint that fails now (a reader
// holds the log) is done by the next one or when the connection closes.
void checkpoint_after_erasure(sqlite::Connection& conn) noexcept;

// The refusal a revoked device meets, in the program's language: where the
// store finds its own revocation, where a grant is asked for it, and where a
// peer tells it so.
Error device_revoked();

// A write that would take the log past its event limit fails with this text.
inline constexpr std::string_view LOG_FULL = "the log cannot hold that many events";

// A batch of new contacts that failed after some of its steps were committed:
// those contacts stay, signed and projected; the rest were not written. The
// message and marker are the failing step's.
class PartWritten : public Error {
public:
    PartWritten(const Error& cause, std::size_t written, std::size_t total)
        : Error(cause), written_(written), total_(total) {}
    std::size_t written() const noexcept { return written_; }
    std::size_t total() const noexcept { return total_; }

private:
    std::size_t written_;
    std::size_t total_;
};

class Store {
public:
    // A new profile; with `new_collection`, this device becomes the administrator
    // of a collection made here.
    static Store init_with_secure_store(const std::filesystem::path& folder, std::string_view device_name,
                                        bool new_collection,
                                        std::shared_ptr<secure_store::SecureStore> secure);

    // A new profile and the id of its secure-storage entry. All or nothing: a
    // failure removes the entry and the database files it made. The collection's
    // authority secret is wiped when the call ends, however it ends.
    static std::pair<Store, base::Uuid> create_with_secret_id(
        const std::filesystem::path& folder, std::string_view device_name,
        std::optional<NewCollection> collection, std::shared_ptr<secure_store::SecureStore> secure);

    // An existing profile, migrated to the current schema.
    static Store open_with_secure_store(const std::filesystem::path& folder,
                                        std::shared_ptr<secure_store::SecureStore> secure);

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    // The identity with every secret checked against the public part; writes nothing.
    Identity identity();
    // The collection of the profile, or "device has not joined a collection".
    model::Context context();

    // True exactly when the signed setting "listener" is "yes".
    bool listener();

    // ---- membership and signed settings --------------------------------------
    // This device's own grant, or "no device grant".
    crypto::Signed<model::Grant> grant();
    // Checks a device's grant against the collection and its transport key, and
    // that the device is not revoked; writes nothing.
    void authorize(const crypto::Signed<model::Grant>& grant, std::string_view transport_key);
    // The value of the latest signed version of `key`.
    std::optional<std::string> setting(std::string_view key);
    // Whole key to latest value, for every key that starts with `prefix`.
    std::map<std::string, std::string> settings_under(std::string_view prefix);
    // Signs and stores a new version of `key`, timed after every version of the
    // key already stored; a savepoint inside the caller's transaction, else a
    // write transaction of its own.
    void write_setting(std::string_view key, std::string_view value);
    // The same with this device's identity already read (identity()), for a
    // caller whose own write transaction is open: no secure-storage call then
    // runs while every other writer waits for the lock.
    void write_setting(std::string_view key, std::string_view value, const Identity& identity);
    // Keeps a signed rule pack that passes rules::validate_signed under the digest
    // of its envelope; the same pack again changes nothing. A savepoint inside
    // the caller's transaction, else a write transaction of its own.
    void keep_pack(const crypto::Signed<rules::RulePack>& pack);

    // How many more events the log can take before it is full; 0 when it is.
    std::uint64_t room();

    // ---- joining, granting, revoking (defined in src/membership) -------------
    // On the administrator: admits a joining device, by its invitation token when
    // it came with one, and returns every grant of the collection, by device id.
    std::vector<crypto::Signed<model::Grant>> issue_grant(const model::Device& device,
                                                          const std::optional<std::string>& token);
    // Makes this device a member with what the host handed over. Opens its own
    // write transaction: never call it inside another one.
    void join(const model::Context& context, const std::vector<crypto::Signed<model::Grant>>& grants);
    // On the administrator: ends the device's chain where it stands now, forgets
    // it as a peer and rebuilds the projection. Opens its own write transaction.
    crypto::Signed<model::Revocation> revoke(const base::Uuid& device);
    // Revoked devices the user chose not to see; local to this profile.
    std::set<base::Uuid> hidden_devices();
    void set_device_hidden(const base::Uuid& device, bool hidden);

    // ---- erasing trashed contacts (defined in src/purge) ---------------------
    // One "qso.purged" event per (contact, heads the user saw); all or nothing.
    // The number of events written.
    std::size_t purge(const std::vector<std::pair<base::Uuid, std::vector<std::string>>>& entries);

    // ---- contact events, batches and reads (defined in src/eventlog) ---------
    // Confirmation fields never travel in a contact's own event: the writers
    // take them out and write one "qso.confirmed" event per changed channel,
    // and the reads lay the held winners back over each contact.

    // One change of one contact with the confirmation events it calls for,
    // signed onto this device's chain and projected in one write transaction.
    // `parents` are the heads the caller read, in any order. The first event
    // written.
    model::SignedEvent create_event(const base::Uuid& entity, model::Change change, std::vector<std::string> parents);
    // The same with the caller's `step`, run once on the connection after the
    // projection and before the commit; its failure undoes the whole call.
    model::SignedEvent create_event_atomic(const base::Uuid& entity, model::Change change,
                                           std::vector<std::string> parents,
                                           const std::function<void(sqlite::Connection&)>& step);
    struct ChangedViews {
        // In the database's row order, each on its own so that a cache keeps it as it is.
        std::vector<std::shared_ptr<model::QsoView>> views;
        std::optional<base::Uuid> version;
        std::int64_t cursor = 0;
        // Every view's id and its position in `views`, by id, for a read large
        // enough to parse on workers; empty otherwise.
        std::vector<std::pair<base::Uuid, std::uint32_t>> by_id;
    };
    // The views changed after change number `since`, confirmations laid over,
    // all from one committed state. Outside any write transaction.
    ChangedViews views_since(std::int64_t since);

    struct ContactChange {
        base::Uuid id;
        std::vector<std::string> parents;
        model::Change change;
    };
    // New contacts, their new ids in input order. Every contact is checked
    // first, and one that cannot be stored writes none. A batch larger than a
    // step is written a step at a time, committing after the step in which a
    // writer of this process began to wait for the lock (the entry logging a
    // contact) and letting it in before the next, and is reported as one stage
    // of writing over all its contacts. A step that fails after such a commit
    // leaves what was committed written and throws PartWritten.
    std::vector<base::Uuid> create_contacts_with(std::vector<model::Qso> contacts, const Progress& progress,
                                                 const BatchSteps& steps = {});
    // Corrections and moves to the trash in one transaction.
    void change_contacts_with(std::vector<ContactChange> items, const Progress& progress);
    // The same in steps, for a long job over the whole log, as
    // create_contacts_with writes them: a failing step (a contact that another
    // writer changed meanwhile, among them) leaves what was committed written.
    void change_contacts_with(std::vector<ContactChange> items, const Progress& progress, const BatchSteps& steps);
    // Confirmations of existing contacts; those the contact already holds are
    // skipped, as are contacts that cannot take one now. The number of
    // confirmation events written.
    std::size_t confirm_contacts(std::vector<std::pair<base::Uuid, model::Confirmation>> pairs);
    // The lists as one confirm_contacts call per list, in the given order, would
    // write them: the same events in the same order, each list's dated when it
    // is begun, and a failing list leaves those before it written and itself
    // none. All succeeding, they are written in one transaction, and lists that
    // name a contact in different channels project it once.
    std::size_t confirm_contacts_in_turn(std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>> lists);
    // The same in steps of contacts, for lists over the whole log, as
    // create_contacts_with writes them: a step holds every confirmation the
    // lists give each of its contacts, in the lists' order. Lists naming no
    // more contacts than `steps.confirmations` are written as above; larger
    // ones commit for a waiting writer between steps, and a failing step
    // leaves what was committed written (PartWritten, counted in contacts).
    // `progress` is told the contacts written of those named, as a stage of
    // writing: none before the first step, then after each.
    std::size_t confirm_contacts_in_turn(std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>> lists,
                                         const BatchSteps& steps, const Progress& progress = nullptr);

    // One view as stored, or "QSO not found".
    model::QsoView raw_view(const base::Uuid& id);
    // With its confirmations laid over.
    model::QsoView view(const base::Uuid& id);
    // Every view by id, confirmations laid over.
    std::vector<model::QsoView> views();
    // Every view, deleted and conflicting ones too, confirmations laid over,
    // in the table's stored order: what views() gives, but a large log is
    // parsed and met by its confirmations on workers. One committed state (a
    // savepoint inside the caller's transaction). A log that does not read
    // fails as views() does, on the first failure by id.
    std::vector<model::QsoView> views_as_stored();
    // The contacts in the trash with their last content and confirmations.
    std::map<base::Uuid, model::Qso> trashed();
    // Lays the held confirmations over every view; on error none has changed.
    void confirm_views(std::vector<model::QsoView>& views);
    // The same over the views pointed at.
    void confirm_pointed(const std::vector<model::QsoView*>& views);

    // ---- sync bundles: export, merge, restore (defined in src/sync) -----------
    // Every stored record and event, each table in ascending row id; nothing
    // is filtered out.
    Bundle bundle();
    // Merges a bundle that must be complete in itself as one page; events left
    // waiting for a predecessor fail it, after what it merged was committed.
    void merge(const Bundle& bundle);
    // Checks and stores one page in one write transaction of its own and hands
    // its events to the projection; the events still waiting for a predecessor.
    std::vector<model::SignedEvent> merge_page(Bundle page, const Progress& progress);
    // The same for a page whose events were received ahead of their merge:
    // `page.events` (those held over from earlier pages) come first, then
    // `ahead`, whose texts and digests are made already and whose signatures
    // may have passed already (projection::checked_ahead). Checks, stores and
    // refuses exactly as the page with all those events in `page.events`.
    std::vector<model::SignedEvent> merge_page(Bundle page, std::vector<projection::Incoming> ahead,
                                               const Progress& progress);

    // Consecutive received pages merged in one write transaction, each page in
    // a savepoint of its own, so that a large first sync does not commit (and
    // rewrite the same index leaves in the log) once a page. Each page is
    // checked, stored and refused exactly as by merge_page. The group commits
    // when its caller is about to wait for the next page (close), after
    // `pages` pages or `span` of merging, before and after a page that erases
    // (then the log is checkpointed as merge_page does), and after a page
    // whose revocation rebuilds the projection. A page that fails is rolled
    // back alone and the pages before it are committed before the error goes
    // on. A crash, or SQLite's own rollback, loses the uncommitted pages of the
    // open group, none of which the peer has been told were kept.
    class PageGroup {
    public:
        struct Limits {
            std::size_t pages = 8;
            std::chrono::nanoseconds span = std::chrono::seconds(1);
            // The monotonic time the span is measured in.
            std::function<std::chrono::steady_clock::time_point()> now;
        };
        explicit PageGroup(Store& store) : PageGroup(store, Limits{}) {}
        PageGroup(Store& store, Limits limits);
        PageGroup(const PageGroup&) = delete;
        PageGroup& operator=(const PageGroup&) = delete;
        // Commits the pages merged so far: each was merged whole.
        ~PageGroup();

        // As merge_page: the events still waiting for a predecessor.
        std::vector<model::SignedEvent> merge(Bundle page, std::vector<projection::Incoming> ahead,
                                              const Progress& progress);
        // Commits the open group, if any.
        void close();
        bool open() const noexcept { return tx_.has_value(); }
        // Pages in the open group.
        std::size_t pages() const noexcept { return pages_; }

    private:
        Store& store_;
        Limits limits_;
        std::optional<sqlite::Transaction> tx_;
        std::chrono::steady_clock::time_point started_{};
        std::size_t pages_ = 0;
    };
    // The collection state digest both sides of a sync compare. Outside any
    // transaction: the projection commits bucket hashes it fills in.
    std::string state_hash();
    // A profile for a new device of the collection, granted by the authority
    // secret and filled from `bundle`, built aside and moved into `folder` only
    // when complete. The secret is wiped when the call ends, however it ends.
    static void restore_bundle_with_secure_store(const std::filesystem::path& folder,
                                                 std::string_view device_name, const Bundle& bundle,
                                                 const base::Uuid& collection, base::SecretBuffer authority_secret,
                                                 std::shared_ptr<secure_store::SecureStore> secure);

    // ---- signed routes and record ids (store/routes.cpp) ----------------------
    // Stores a new signed version of this device's route when the published form
    // of `address` (its relays only) differs from the latest one stored; false
    // when there was nothing to publish or nothing changed.
    bool publish_route(std::string_view address);
    // Device to the address of its latest route version.
    std::map<base::Uuid, std::string> routes();

    // ---- presets (defined in src/shared_records) --------------------------------
    // The live presets, by name in byte order, then by id.
    std::vector<operating::Preset> presets();
    // Preset to the granted, unrevoked device it is bound to.
    std::map<base::Uuid, base::Uuid> preset_places();
    // One new signed version of a preset, through the caller's open transaction,
    // signed with the identity the caller read before taking the write lock.
    void append_preset(sqlite::Transaction& tx, const Identity& identity_now, const base::Uuid& id,
                       std::string_view name, operating::Operating operating, bool deleted);
    // Binds the preset to this device (`here`) or makes it usable everywhere.
    void place_preset(const base::Uuid& id, bool here);
    // Saves a new preset (no id) or a new version of a live one, with the station
    // hardware settings when given; the preset's id.
    base::Uuid write_equipment_preset(const std::optional<base::Uuid>& id, std::string_view name,
                                      const operating::Operating& operating, const equipment::Hardware* hardware);
    void update_preset(const base::Uuid& id, std::string_view name, const operating::Operating& operating);
    void delete_preset(const base::Uuid& id);
    void activate_preset(const base::Uuid& id);
    void activate_preset_in(sqlite::Transaction& tx, const base::Uuid& id);
    // Activates the only live preset when none is active; true when it did.
    bool activate_only_preset();

    // ---- the operating state (store/operating_state.cpp) ----------------------
    // Kept in the store itself: the radio poller below the shared records writes it.
    void set_operating(const operating::Operating& operating);
    operating::Operating operating();

    // ---- names ---------------------------------------------------------------
    // Device UUID to its latest "device_name:" setting.
    std::map<base::Uuid, std::string> device_names();
    // The record with its name replaced by the device's current shown name.
    model::Device named(model::Device device);
    std::string logbook_name();
    void set_logbook_name(std::string_view name);
    // The trimmed name set_logbook_name would store, or its refusal; callers
    // check a name with it before they create anything the name belongs to.
    static std::string_view checked_logbook_name(std::string_view name);
    void rename_device(std::string_view name);
    // A call with a dash is a listener's number: only a listener's logbook takes
    // one, as the station call sign or as the operator.
    void own_calls_fit(std::string_view station_callsign, std::string_view operator_call);
    void set_relay(const std::optional<std::string>& address);

    // ---- call-sign lookup accounts and cache ---------------------------------
    std::vector<LookupAccount> lookup_accounts();
    std::optional<LookupAccount> lookup_account();
    // Adds or replaces (in its place) the account of `provider`; the password
    // goes to a new secure-storage entry, which is removed again when the list
    // cannot be saved.
    LookupAccount set_lookup_account(LookupProvider provider, std::string_view username, std::string_view password);
    void move_lookup_account(LookupProvider provider, bool up);
    // Every account when no provider is given.
    void remove_lookup_account(std::optional<LookupProvider> provider);
    void save_lookup_accounts(const std::vector<LookupAccount>& accounts);
    base::SecretBuffer lookup_password_of(const LookupAccount& account);
    // `profile` is the merged answer, with its "call".
    void cache_lookup(const json::Value& profile, const std::map<std::string, std::string>& sources);
    std::optional<CachedProfile> cached_lookup(std::string_view call);
    // Deletes, in one IMMEDIATE transaction, every cache row that is not a
    // version-2 record `fresh` accepts; answers how many went.
    std::size_t prune_lookup_cache(const std::function<bool(const CachedProfile&)>& fresh);

    // ---- field mode (defined in src/field) -------------------------------------
    // One field-mode request; its answer, or an error with the command's
    // message. `before_append` is called with the contact id just before `log`
    // appends it (a suite holds an attempt there; none in the program).
    json::Value field_execute(field::Request request,
                              const std::function<void(const base::Uuid&)>& before_append = nullptr);
    // The field snapshot, read in one deferred transaction.
    field::State field_state();
    // Logs the current activation's draft as the contact `id`, exactly once per
    // id: {"saved": id}.
    json::Value field_log(const base::Uuid& id, std::uint64_t revision,
                          const std::function<void(const base::Uuid&)>& before_append = nullptr);
    // What the log knows of a call, read in one deferred transaction.
    field::Correspondent field_context(std::string_view call);
    // The live contacts of an activation and/or a call (by base call): their
    // count and the six newest; inside the caller's transaction.
    field::Listing field_contacts(const std::optional<base::Uuid>& activation, const std::optional<std::string>& call);
    // Today's activation progress of the own references among `references`.
    std::vector<programs::Progress> field_progress(const std::vector<model::Reference>& references);
    // The answers of the contacts and map requests.
    json::Value field_page(const base::Uuid& profile, std::uint64_t offset, std::uint64_t limit,
                           std::string_view query, std::string_view grid, bool squares);
    json::Value field_map(const base::Uuid& profile);

    // What new versions of settings, routes and presets take their time from,
    // and field mode its "now" and "today"; tests hand in a manual clock.
    void set_clock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
    // The clock those records, claims, proofs and links are timed by.
    base::Clock& clock() const noexcept { return *clock_; }

    sqlite::Connection& connection() noexcept { return conn_; }
    const std::shared_ptr<secure_store::SecureStore>& secure_store() const noexcept { return secure_; }

private:
    // One page's checks, stores and projection inside the caller's write
    // transaction or savepoint; what it did, for the caller that commits.
    struct PageMerged {
        std::vector<model::SignedEvent> pending;
        bool erased = false;   // a purge among its events, and something applied
        bool rebuilt = false;  // a new revocation rebuilt the projection
    };
    PageMerged merge_in_transaction(Bundle page, std::vector<projection::Incoming> ahead, const Progress& progress);
    static bool page_erases(const Bundle& page, const std::vector<projection::Incoming>& ahead);

    // The lists of confirm_contacts_in_turn in one transaction, read but kept.
    // `before_commit` runs in its transaction just before it commits; `w` is
    // the writer read before any write lock (its identity asks the keyring).
    std::size_t confirm_lists(const std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>>& lists,
                              const Writer& w, const std::function<void()>& before_commit = nullptr);

    Store(sqlite::Connection conn, std::shared_ptr<secure_store::SecureStore> secure) noexcept
        : conn_(std::move(conn)), secure_(std::move(secure)), clock_(std::make_shared<base::SystemClock>()) {}

    sqlite::Connection conn_;
    std::shared_ptr<secure_store::SecureStore> secure_;
    std::shared_ptr<base::Clock> clock_;
};

}  // namespace kelvorn::store
