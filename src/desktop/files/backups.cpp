// The facade's side of backups and the five backup commands.
#include "desktop/files/backups.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "base/utf8.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "json/uuid.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace fs = std::filesystem;

namespace {

// Compares the log's present state with that of the last good pair. Example for a periodic pass
// over a changed log, with now = 10000 and no error: a pair from 7000 is 3000 seconds old, under
// PERIODIC_SECONDS, so the log waits; one from 6400 is exactly 3600 seconds old and a new pair is
// due.
bool due(const std::optional<backup::Record>& previous, const std::string& state, BackupTrigger trigger,
         std::int64_t now) {
    // A record may exist without `at`, when no pair has been written yet; it must not count as
    // unchanged.
    const bool unchanged = previous && previous->state == state && previous->at.has_value();
    switch (trigger) {
        case BackupTrigger::manual: return true;
        case BackupTrigger::exit: return !unchanged;
        case BackupTrigger::periodic:
            if (unchanged) return false;
            // An error on the record lifts the hour's wait, so a failed attempt is repeated at the
            // next pass.
            if (previous && previous->at && !previous->error && now - *previous->at < PERIODIC_SECONDS) return false;
            return true;
    }
    return true;
}

// The log's current contacts in start order (equal starts keep the cache's
// order), pointing into `log`, which keeps them alive.
std::vector<const model::Qso*> current_contacts(const LogCache& log) {
    std::vector<const model::Qso*> out = log.live();
    std::stable_sort(out.begin(), out.end(),
                     [](const model::Qso* a, const model::Qso* b) { return a->start_utc < b->start_utc; });
    return out;
}

bool meta_holds(sqlite::Connection& conn, std::string_view id) {
    sqlite::Statement st = conn.prepare("SELECT 1 FROM meta WHERE id=?");
    st.bind_text(1, id);
    return st.step();
}

// The key is written even without a value, so a reader finds null instead of a missing member.
void write_optional(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value)
        w.string(*value);
    else
        w.null();
}

template <class T>
json::Value value_of(const T& record) {
    json::ValueWriter w;
    record.write(w);
    return w.take();
}

}  // namespace

// The new record starts as a copy of `previous`, so an early return or a failure keeps the time,
// state, file and count of the last good pair and changes only the name, `error` and `missing`.
// Since a failure leaves the old state in place, a log that changed still counts as changed at the
// next pass.
std::optional<std::pair<base::Uuid, backup::Record>> back_up(Desktop& desktop, const std::optional<fs::path>& folder,
                                                             const std::optional<backup::Record>& previous,
                                                             BackupTrigger trigger, base::Clock& clock) {
    const std::optional<base::Uuid> collection = desktop.collection();
    if (!collection) return std::nullopt;
    std::optional<store::Store> store;
    std::string state;
    try {
        store.emplace(desktop.open());
        // The hash is read before the contacts: a change landing in between leaves the older hash
        // in the record, and the next pass sees the log as changed.
        state = store->state_hash();
    } catch (const Error&) {
        return std::nullopt;
    }
    const std::int64_t now = clock.now_unix_millis() / 1000;
    backup::Record record = previous.value_or(backup::Record{});
    try {
        record.name = store->logbook_name();
    } catch (const Error&) {
        record.name.clear();
    }
    if (!folder || !due(previous, state, trigger, now)) return std::pair{*collection, std::move(record)};

    std::error_code ec;
    if (!fs::is_directory(*folder, ec)) {
        record.error = backup::unavailable(*folder).full_message();
        record.missing = true;
        return std::pair{*collection, std::move(record)};
    }
    try {
        std::string adif;
        std::uint64_t count = 0;
        {
            // The cache and the pointers into it are let go at the end of this block; only the
            // finished text and the count go on.
            const std::shared_ptr<const LogCache> log = desktop.log(*store);
            const std::vector<const model::Qso*> contacts = current_contacts(*log);
            count = contacts.size();
            adif = adif::export_for(std::span<const model::Qso* const>(contacts), adif::creation_stamp(now),
                                    std::nullopt);
        }
        const backup::Checked checked = backup::write(*store, *folder, record.name, adif, count, clock);
        // Reached only when the write returned; file and contact count come from what it reports,
        // not from the export above.
        record.at = now;
        record.state = std::move(state);
        record.file = checked.file;
        record.contacts = checked.contacts;
        record.error.reset();
        record.warning = checked.warning;
    } catch (const Error& e) {
        record.error = e.full_message();
    }
    record.missing = false;
    return std::pair{*collection, std::move(record)};
}

void back_up_all(const fs::path& data_folder, Desktop& first, const std::vector<std::shared_ptr<Desktop>>& others,
                 BackupTrigger trigger, base::Clock& clock) {
    // Held until the function returns, so load, the passes and save are one unit against
    // set_backup_folder, which takes the same hold around its own load and save.
    const auto held = backup::writing();
    backup::Settings settings = backup::load(data_folder);
    if (!settings.folder) {
        if (trigger == BackupTrigger::manual)
            throw Error(i18n::text("Najpierw wybierz folder kopii.", "Choose the backup folder first."));
        return;
    }
    const fs::path folder(*settings.folder);
    // A writer killed midway (or a power loss) left its whole-log temporary
    // file behind; nothing else would ever remove it.
    backup::sweep(folder, clock.now_unix_millis() / 1000);
    // Feeds each logbook its last record and stores the new one. When back_up gives none, the old
    // record stays as it was.
    auto pass = [&](Desktop& d) {
        std::optional<backup::Record> previous;
        if (const std::optional<base::Uuid> c = d.collection())
            if (auto it = settings.logbooks.find(*c); it != settings.logbooks.end()) previous = it->second;
        if (auto result = back_up(d, folder, previous, trigger, clock))
            settings.logbooks.insert_or_assign(result->first, std::move(result->second));
    };
    pass(first);
    for (const auto& other : others)
        if (other) pass(*other);
    backup::save(data_folder, settings);
}

json::Value backup_view(Desktop& desktop) {
    const backup::Settings settings = backup::load(desktop.data_folder());
    json::ValueWriter w;
    w.begin_object();
    write_optional(w, "folder", settings.folder);
    w.key("logbooks");
    w.begin_array();
    std::vector<std::shared_ptr<Desktop>> others = desktop.others();
    // Writes one logbook's entry, or nothing without a collection. A logbook with no record yet
    // gets null for `at`, `file`, `error` and `warning` and 0 for `contacts`. Nothing is caught
    // here, unlike in back_up: a store that does not open fails the whole view.
    auto entry = [&](Desktop& d) {
        const std::optional<base::Uuid> collection = d.collection();
        if (!collection) return;
        store::Store store = d.open();
        const std::string name = store.logbook_name();
        const auto identity = store::get_meta<store::PublicIdentity>(store.connection(), store::IDENTITY_KEY);
        const bool kit = meta_holds(store.connection(), "recovery_kit_at");
        const auto it = settings.logbooks.find(*collection);
        const backup::Record* record = it == settings.logbooks.end() ? nullptr : &it->second;
        w.begin_object();
        json::write_uuid_member(w, "collection", *collection);
        w.member("name", name);
        w.key("at");
        if (record && record->at)
            w.i64(*record->at);
        else
            w.null();
        w.key("contacts");
        w.u64(record ? record->contacts : 0);
        write_optional(w, "file", record ? record->file : std::nullopt);
        write_optional(w, "error", record ? record->error : std::nullopt);
        write_optional(w, "warning", record ? record->warning : std::nullopt);
        w.key("holds_key");
        w.boolean(identity.has_authority);
        w.key("kit");
        w.boolean(kit);
        w.end_object();
    };
    entry(desktop);
    for (const auto& other : others)
        if (other) entry(*other);
    w.end_array();
    w.end_object();
    return w.take();
}

// The clock is static because the handlers use it after this function has returned.
void fill_backups(Handlers& h) {
    // The commands run on the wall clock; the suite drives back_up and
    // back_up_all with its own.
    static base::SystemClock clock;
    h.set("backup", [](Desktop& d, Request&) { return backup_view(d); });
    h.set("set_backup_folder", [](Desktop& d, Request& r) {
        std::optional<std::string> folder;
        // Absent or blank text leaves `folder` empty, which saves the settings without a folder;
        // later passes then write no pairs.
        if (const std::optional<std::string> given = r.maybe<std::string>("folder")) {
            const std::string_view trimmed = unicode::trim(*given);
            if (!trimmed.empty()) folder = std::string(trimmed);
        }
        if (folder) {
            std::error_code ec;
            // Checked before anything is saved, so a wrong path leaves the earlier folder in
            // force.
            if (!fs::is_directory(*folder, ec))
                throw Error(i18n::format("Nie ma takiego folderu: {}", "There is no such folder: {}", *folder));
        }
        {
            // Released before back_up_all below takes its own.
            const auto held = backup::writing();
            backup::Settings settings = backup::load(d.data_folder());
            settings.folder = folder;
            backup::save(d.data_folder(), settings);
        }
        // A manual pass, because a log unchanged since its last pair would otherwise not be due
        // and the new folder would get none.
        if (folder) back_up_all(d.data_folder(), d, d.others(), BackupTrigger::manual, clock);
        return backup_view(d);
    });
    h.set("back_up_now", [](Desktop& d, Request&) {
        back_up_all(d.data_folder(), d, d.others(), BackupTrigger::manual, clock);
        return backup_view(d);
    });
    h.set("check_backup", [](Desktop& d, Request& r) {
        const base::Uuid collection = r.get<base::Uuid>("collection");
        const backup::Settings settings = backup::load(d.data_folder());
        const auto it = settings.logbooks.find(collection);
        if (it == settings.logbooks.end() || !it->second.file)
            throw Error(i18n::text("Ten dziennik nie ma jeszcze kopii.", "This logbook has no backup yet."));
        Desktop* owner = d.collection() == collection ? &d : nullptr;
        // Declared outside the branch: it keeps `owner` alive when that is one of the others.
        std::vector<std::shared_ptr<Desktop>> others;
        if (!owner) {
            others = d.others();
            for (const auto& o : others)
                if (o && o->collection() == collection) {
                    owner = o.get();
                    break;
                }
        }
        if (!owner) throw Error(i18n::text("nieznany dziennik", "unknown logbook"));
        // The store opened here closes at the end of this statement; only the context is kept for
        // the check.
        const model::Context context = owner->open().context();
        return value_of(backup::check(fs::path(*it->second.file), context));
    });
    h.set("find_backups", [](Desktop&, Request& r) {
        json::ValueWriter w;
        w.begin_array();
        // The folder comes from the request, so it need not be the one in the settings.
        for (const backup::Found& f : backup::find(fs::path(r.get<std::string>("folder")))) f.write(w);
        w.end_array();
        return w.take();
    });
}

}  // namespace kelvorn::desktop
