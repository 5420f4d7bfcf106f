/*
 * Manages several logbooks under one data folder, each run by its own Desktop, with one of them
 * active at a time. Opening builds a Desktop per id found on disk. Starting then gives idle
 * logbooks a sync thread and adds one thread for periodic backups. Adding, switching and deleting
 * run one at a time under changing_, while the list mutex guards the entries and is the outer lock
 * when the active id, handler slots or retired threads are touched. Replaced threads are retired
 * first and joined later by reap or the destructor. prepare_shutdown belongs before destruction,
 * while the logbooks can still be backed up.
 */
#include "base/thread_name.hpp"
#include "logbooks/logbooks.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "base/file.hpp"
#include "base/uuid.hpp"
#include "i18n/i18n.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::logbooks {

namespace fs = std::filesystem;
using desktop::Desktop;

namespace {

Error unknown_logbook() { return Error(i18n::text("nieznany dziennik", "unknown logbook")); }
Error missing_active() { return Error(i18n::text("nie ma aktywnego dziennika", "the active logbook is missing")); }

// The result is a view into the argument, so it must not outlive that text. For " ab\n" the first
// kept index is 1 and the last is 2, giving length 2 - 1 + 1 = 2. Empty or all-blank input gives
// an empty view.
std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const std::size_t start = s.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(blanks) - start + 1);
}

using base::system_wait;
using base::wait_out;

// The caller holds list.mutex. The pointer leads into the entries vector, so adding or erasing an
// entry, or releasing the lock, ends its use.
Entry* entry_of(List& list, std::string_view id) {
    for (Entry& e : list.entries)
        if (e.id == id) return &e;
    return nullptr;
}

}  // namespace

// ---- ids and the active file ------------------------------------------------------------

bool valid(std::string_view id) {
    // Besides MAIN, only the spelling that Uuid itself prints is accepted. The round trip refuses
    // text that parses but prints differently, so one logbook cannot go by two id strings, and ids
    // can be compared as plain text.
    if (id == MAIN) return true;
    if (id.size() != 36) return false;
    try {
        return base::Uuid::parse(id).to_string() == id;
    } catch (const Error&) {
        return false;
    }
}

// MAIN keeps its files directly in the data folder and every other id has a subfolder of its own.
// The id becomes a path component as it is, so text from outside goes through valid first.
fs::path directory(const fs::path& data_folder, std::string_view id) {
    if (id == MAIN) return data_folder;
    return data_folder / LOGBOOKS_FOLDER / std::string(id);
}

void make_data_folder(const fs::path& data_folder) {
    // An empty path stands for the current directory; stat and mkdir would fail on an empty
    // string.
    const fs::path folder = data_folder.empty() ? fs::path(".") : data_folder;
    struct stat st {};
    // A folder that already exists is accepted as it is, with its permissions left alone.
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw Error(i18n::format("folder danych {} nie jest folderem", "the data folder {} is not a folder", base::shown_path(folder)));
        return;
    }
    auto fail = [&](int err) {
        throw Error(i18n::format("nie można utworzyć folderu danych {}: {}", "cannot create the data folder {}: {}", base::shown_path(folder), i18n::system_text(err)));
    };
    fs::path made;
    // Parents are created one level at a time: for "a/b" the calls are mkdir "a", then mkdir
    // "a/b". EEXIST is expected for the levels already there. If one of them is a plain file, the
    // mkdir below it fails and reports the error.
    for (const fs::path& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
    }
    // Whatever the umask: the logbooks and their keys' companions are the user's alone.
    if (::chmod(folder.c_str(), 0700) != 0) fail(errno);
}

// Records on disk which logbook to open next time. The id held in memory is changed separately by
// set_active, and callers write the file first, so a failed write leaves the running state as it
// was.
void remember(const fs::path& data_folder, std::string_view id) {
    const fs::path folder = data_folder / LOGBOOKS_FOLDER;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(i18n::format("nie można utworzyć {}: {}", "cannot create {}: {}", base::shown_path(folder), i18n::system_text(ec.value())));
    // create_directories applies the default mode and the umask, and leaves an existing folder's
    // mode alone, so the mode is set explicitly on each call.
    if (::chmod(folder.c_str(), 0700) != 0)
        throw Error(i18n::format("nie można ustawić uprawnień {}: {}", "cannot set the permissions of {}: {}", base::shown_path(folder), i18n::system_text(errno)));
    // Flushed before it replaces the old one: after a power cut the file names
    // one logbook or the other, never none.
    base::write_file_atomic(folder / ACTIVE_FILE, id, 0600);
}

void LogbookEntry::write(json::Writer& w) const {
    w.begin_object();
    w.member("id", id);
    // The name is null in two cases that the unreadable flag tells apart: reading it failed, or
    // the logbook has no name yet.
    w.key("name");
    if (name)
        w.string(*name);
    else
        w.null();
    w.key("active");
    w.boolean(active);
    w.key("unreadable");
    w.boolean(unreadable);
    w.end_object();
}

// ---- neighbours --------------------------------------------------------------------------

std::vector<std::shared_ptr<Desktop>> Shelf::all_others() {
    // The list owns the desktops and each desktop is handed a Shelf, so the shelf refers back to
    // the list weakly. Once the list is gone there are no neighbours to report.
    const std::shared_ptr<List> list = list_.lock();
    if (!list) return {};
    // The exclusion goes by the active id and not by which desktop owns this shelf. An idle
    // logbook asking its own shelf can therefore find itself in the answer.
    const std::string active = active_->get();
    std::vector<std::shared_ptr<Desktop>> out;
    std::lock_guard lock(list->mutex);
    for (const Entry& e : list->entries)
        if (e.id != active && !e.leaving) out.push_back(e.desktop);
    return out;
}

// The collections are read after the list lock is released: a store may open.
std::vector<std::shared_ptr<Desktop>> Shelf::others() {
    std::vector<std::shared_ptr<Desktop>> out = all_others();
    std::erase_if(out, [](const std::shared_ptr<Desktop>& d) { return !d->collection(); });
    return out;
}

// A logbook without a collection compares unequal to any id, so the unfiltered list serves here.
// The collections are read after all_others has released the list lock.
std::shared_ptr<Desktop> Shelf::find(const base::Uuid& collection) {
    for (std::shared_ptr<Desktop>& d : all_others())
        if (d->collection() == collection) return std::move(d);
    return nullptr;
}

// ---- backups -----------------------------------------------------------------------------

void back_up(const fs::path& data_folder, List& list, desktop::BackupTrigger trigger, base::Clock& clock,
             const BackupPass& pass) {
    // The pointers are copied under the lock and the backup runs without it, so a long pass does
    // not block switching, and a logbook removed meanwhile stays alive until the pass ends.
    // Entries marked leaving are omitted because their files are about to be erased.
    std::vector<std::shared_ptr<Desktop>> desktops;
    {
        std::lock_guard lock(list.mutex);
        for (const Entry& e : list.entries)
            if (!e.leaving) desktops.push_back(e.desktop);
    }
    if (desktops.empty()) return;
    // The pass takes one desktop apart from the rest: for entries A, B, C it receives A as the
    // first and B, C as the others.
    std::shared_ptr<Desktop> first = desktops.front();
    desktops.erase(desktops.begin());
    if (pass)
        pass(data_folder, *first, desktops, trigger, clock);
    else
        desktop::back_up_all(data_folder, *first, desktops, trigger, clock);
}

// ---- opening -------------------------------------------------------------------------------

std::unique_ptr<Logbooks> Logbooks::open(fs::path data_folder, std::optional<desktop::RelaySettings> relay) {
    // The relay settings are copied into the factory, so logbooks added later are created with the
    // same ones.
    return open_with(std::move(data_folder),
                     [relay = std::move(relay)](const fs::path& folder) { return Desktop::create(folder, relay); });
}

// A null clock or an empty wait function in the options falls back to the real system ones.
Logbooks::Logbooks(Token, fs::path data_folder, Factory factory, Options options)
    : data_folder_(std::move(data_folder)),
      factory_(std::move(factory)),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<base::SystemClock>()),
      wait_(options.wait ? std::move(options.wait) : Waiter(&system_wait)),
      first_wait_ms_(options.first_wait_ms),
      backup_pass_(std::move(options.backup_pass)),
      list_(std::make_shared<List>()),
      active_(std::make_shared<ActiveId>()) {}

std::unique_ptr<Logbooks> Logbooks::open_with(fs::path data_folder, Factory factory, Options options) {
    // MAIN is listed even when it has no files. With subfolders b and a on disk the order becomes
    // main, a, b, since only the found names are sorted.
    std::vector<std::string> ids{std::string(MAIN)};
    const fs::path folder = data_folder / LOGBOOKS_FOLDER;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        std::vector<std::string> found;
        fs::directory_iterator it(folder, ec);
        if (ec) throw Error(i18n::format("nie można odczytać {}: {}", "cannot read {}: {}", base::shown_path(folder), i18n::system_text(ec.value())));
        // A failed increment turns the iterator into the end iterator, so the loop stops quietly
        // and the check after it is what reports the error. Without that check a partly read
        // folder would pass for a complete list.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code file_ec;
            // A subfolder without a database, or one whose database cannot be examined, is passed
            // over.
            if (!fs::is_regular_file(it->path() / store::DATABASE_FILE, file_ec)) continue;
            // A UUID in any form the reader takes (which is ASCII, so valid UTF-8).
            const std::string name = it->path().filename().string();
            try {
                (void)base::Uuid::parse(name);
            } catch (const Error&) {
                continue;
            }
            found.push_back(name);
        }
        if (ec) throw Error(i18n::format("nie można odczytać {}: {}", "cannot read {}: {}", base::shown_path(folder), i18n::system_text(ec.value())));
        std::sort(found.begin(), found.end());
        ids.insert(ids.end(), found.begin(), found.end());
    }

    std::string active(MAIN);
    try {
        const std::string text = base::read_file(folder / ACTIVE_FILE, 4096);
        const std::string_view id = trim_ascii(text);
        // Blank or malformed content leaves MAIN as the active id.
        if (valid(id)) active = std::string(id);
    } catch (const Error&) {
        // Missing or unreadable: "main".
    }
    // add records a new id before the logbook is set up, so the file may name one that the scan
    // passed over for want of a database. It is appended here so that the active id has an entry.
    if (std::find(ids.begin(), ids.end(), active) == ids.end()) ids.push_back(active);

    auto logbooks = std::make_unique<Logbooks>(Token{}, std::move(data_folder), std::move(factory), std::move(options));
    logbooks->active_->id = active;
    std::vector<Entry> entries;
    // The desktops are built before the list lock is taken. Each gets a shelf that locks the same
    // mutex when asked for neighbours, and it would block if asked while this thread held it.
    for (const std::string& id : ids) entries.push_back(Entry{id, logbooks->build(id), nullptr, false});
    std::lock_guard lock(logbooks->list_->mutex);
    logbooks->list_->entries = std::move(entries);
    return logbooks;
}

// Makes a desktop that is not yet in the list and has no handlers. The caller adds it and calls
// wire, both under the list lock.
std::shared_ptr<Desktop> Logbooks::build(std::string_view id) {
    std::shared_ptr<Desktop> desktop = factory_(directory(data_folder_, id));
    desktop->set_data_folder(data_folder_);
    desktop->set_neighbours(std::make_shared<Shelf>(list_, active_));
    return desktop;
}

Logbooks::~Logbooks() {
    std::vector<std::unique_ptr<Background>> threads;
    {
        std::lock_guard lock(list_->mutex);
        for (Entry& e : list_->entries)
            if (e.background) threads.push_back(std::move(e.background));
    }
    {
        std::lock_guard lock(threads_mutex_);
        for (auto& r : retired_) threads.push_back(std::move(r));
        retired_.clear();
        if (backup_thread_) threads.push_back(std::move(backup_thread_));
    }
    // Every thread is asked to stop before the first is joined, so they wind down side by side and
    // the waits do not add up. Joining under the list lock could deadlock, because the backup
    // thread takes that lock to collect its desktops.
    for (auto& t : threads) t->thread.request_stop();
    // Joined here, with no lock held.
    threads.clear();
}

// ---- handlers ------------------------------------------------------------------------------

void Logbooks::wire(const std::string& id, Desktop& desktop) {
    // Callers hold the list mutex. The handler is shared by pointer, so a desktop keeps the one it
    // was wired with alive after the slot is given another.
    std::shared_ptr<const desktop::ChangeHandler> change;
    std::shared_ptr<const desktop::ProgressHandler> progress;
    {
        std::lock_guard lock(change_slot_mutex_);
        change = change_slot_;
    }
    {
        std::lock_guard lock(progress_slot_mutex_);
        progress = progress_slot_;
    }
    // A notification of a logbook that is not active now is dropped.
    if (change)
        desktop.set_change_handler([id, active = std::shared_ptr<const ActiveId>(active_), change] {
            if (active->get() == id) (*change)();
        });
    if (progress)
        desktop.set_progress_handler(
            [id, active = std::shared_ptr<const ActiveId>(active_), progress](const json::Value& value) {
                if (active->get() == id) (*progress)(value);
            });
}

void Logbooks::set_change_handler(desktop::ChangeHandler handler) {
    {
        // The slot lock is released before the list lock is taken, because wire locks the slot
        // again while the list lock is held. As the slot is filled first, a logbook added at the
        // same moment either reads the new handler itself or is reached by the loop below.
        std::lock_guard lock(change_slot_mutex_);
        change_slot_ = std::make_shared<const desktop::ChangeHandler>(std::move(handler));
    }
    std::lock_guard lock(list_->mutex);
    for (Entry& e : list_->entries) wire(e.id, *e.desktop);
}

void Logbooks::set_progress_handler(desktop::ProgressHandler handler) {
    {
        std::lock_guard lock(progress_slot_mutex_);
        progress_slot_ = std::make_shared<const desktop::ProgressHandler>(std::move(handler));
    }
    std::lock_guard lock(list_->mutex);
    for (Entry& e : list_->entries) wire(e.id, *e.desktop);
}

// Changes only the id in memory. add and switch_to call it with the list lock held, so code
// holding that lock sees the active id and the entries change together.
void Logbooks::set_active(std::string id) {
    std::unique_lock lock(active_->mutex);
    active_->id = std::move(id);
}

// ---- threads -------------------------------------------------------------------------------

std::unique_ptr<Background> Logbooks::background(std::shared_ptr<Desktop> desktop) {
    // Returns a Background in every case. When no thread runs, its done flag is already true, so
    // running_threads does not count it and reap may collect it.
    auto bg = std::make_unique<Background>();
    // Nothing new starts once the program is closing.
    if (stopping_.load()) {
        bg->done->store(true);
        return bg;
    }
    try {
        // The thread holds its own copies of all it needs and no pointer to this object. The
        // shared desktop pointer keeps the logbook alive while a sync is under way.
        bg->thread = std::jthread([desktop = std::move(desktop), clock = clock_, wait = wait_, first = first_wait_ms_,
                                   done = bg->done](std::stop_token stop) mutable {
            base::name_thread("kelvorn-logbook");
            std::int64_t next = first;
            while (wait_out(stop, *clock, wait, next)) {
                try {
                    // The sync answers with the delay until its next run, scaled by 1000 into
                    // milliseconds: 90 becomes a wait of 90000. An exception does not end the
                    // thread, it only selects the fixed retry delay.
                    next = desktop->sync_in_background() * 1000;
                } catch (...) {
                    next = FAILED_SYNC_WAIT_MS;
                }
            }
            // The desktop is released before the flag is set, so a true done means this thread no
            // longer holds the logbook.
            desktop.reset();
            done->store(true);
        });
    } catch (const std::system_error&) {
        // No thread: the logbook simply does not sync in the background.
        bg->done->store(true);
    }
    return bg;
}

// Asks the thread to stop without waiting for it, which makes the call suitable under the list
// lock. Simply destroying the Background there would join a thread that may be in the middle of a
// sync. A null argument is ignored.
void Logbooks::retire(std::unique_ptr<Background> background) {
    if (!background) return;
    background->thread.request_stop();
    std::lock_guard lock(threads_mutex_);
    retired_.push_back(std::move(background));
}

void Logbooks::reap() {
    std::vector<std::unique_ptr<Background>> ended;
    {
        std::lock_guard lock(threads_mutex_);
        // Running threads move to the front and stay for a later reap, ended ones go to the back
        // and are taken out. With done flags yes, no, yes, one remains and two are joined.
        auto it = std::partition(retired_.begin(), retired_.end(),
                                 [](const std::unique_ptr<Background>& b) { return !b->done->load(); });
        for (auto e = it; e != retired_.end(); ++e) ended.push_back(std::move(*e));
        retired_.erase(it, retired_.end());
    }
    // Joined outside every lock; they have ended, so this does not wait long.
}

void Logbooks::start() {
    // Only the first call has an effect.
    if (started_.exchange(true)) return;
    const std::string active = active_id();
    std::vector<std::pair<std::string, std::shared_ptr<Desktop>>> idle;
    {
        std::lock_guard lock(list_->mutex);
        for (const Entry& e : list_->entries)
            if (e.id != active && !e.background) idle.emplace_back(e.id, e.desktop);
    }
    for (auto& [id, desktop] : idle) {
        std::unique_ptr<Background> bg = background(desktop);
        std::lock_guard lock(list_->mutex);
        Entry* e = entry_of(*list_, id);
        // The threads are created without the list lock, so the entry may have been removed,
        // replaced, given a thread or made active since the snapshot. The active id changes under
        // this same lock, so the answer holds until the new thread is stored. A thread that no
        // longer fits is retired.
        if (e && e->desktop == desktop && !e->background && id != active_id())
            e->background = std::move(bg);
        else
            retire(std::move(bg));
    }
    if (stopping_.load()) return;
    auto bg = std::make_unique<Background>();
    try {
        bg->thread = std::jthread([data = data_folder_, list = list_, clock = clock_, wait = wait_,
                                   pass = backup_pass_, done = bg->done](std::stop_token stop) {
            base::name_thread("kelvorn-backup");
            // The wait comes first, so the first periodic backup runs one full period after the
            // start.
            while (wait_out(stop, *clock, wait, BACKUP_PERIOD_MS)) {
                try {
                    back_up(data, *list, desktop::BackupTrigger::periodic, *clock, pass);
                } catch (...) {
                    // Each logbook's outcome is in its record.
                }
            }
            done->store(true);
        });
    } catch (const std::system_error&) {
        return;  // no periodic backups, as when the thread cannot start
    }
    std::lock_guard lock(threads_mutex_);
    backup_thread_ = std::move(bg);
}

std::size_t Logbooks::running_threads() {
    std::size_t n = 0;
    {
        std::lock_guard lock(list_->mutex);
        // The done flag is what counts, not the presence of a Background, so one whose thread
        // never started adds nothing.
        for (const Entry& e : list_->entries)
            if (e.background && !e.background->done->load()) ++n;
    }
    std::lock_guard lock(threads_mutex_);
    for (const auto& r : retired_)
        if (!r->done->load()) ++n;
    if (backup_thread_ && !backup_thread_->done->load()) ++n;
    return n;
}

void Logbooks::prepare_shutdown() {
    // The flag keeps background from starting new threads and limits the exit backup to the first
    // call. The steps after this block run on every call.
    if (!stopping_.exchange(true)) {
        {
            std::lock_guard lock(threads_mutex_);
            if (backup_thread_) backup_thread_->thread.request_stop();
        }
        // Every logbook is still fully open: its listeners stop only after.
        try {
            back_up(data_folder_, *list_, desktop::BackupTrigger::exit, *clock_, backup_pass_);
        } catch (...) {
        }
    }
    // Waits for an add, switch or deletion in progress, so the desktops collected below are those
    // of a settled list.
    std::lock_guard changing(changing_);
    std::vector<std::shared_ptr<Desktop>> desktops;
    {
        std::lock_guard lock(list_->mutex);
        for (Entry& e : list_->entries) {
            // The threads are only asked to stop here; the destructor joins them.
            if (e.background) e.background->thread.request_stop();
            desktops.push_back(e.desktop);
        }
    }
    for (const std::shared_ptr<Desktop>& d : desktops) d->prepare_shutdown();
}

// ---- the list --------------------------------------------------------------------------------

std::shared_ptr<Desktop> Logbooks::active() {
    const std::string id = active_id();
    std::lock_guard lock(list_->mutex);
    const Entry* e = entry_of(*list_, id);
    if (!e) throw missing_active();
    return e->desktop;
}

// Looks up a logbook that may be removed, which rules out the active one. To keep that answer true
// while acting on it, the caller holds changing_, as delete_logbook does.
std::shared_ptr<Desktop> Logbooks::off_screen(std::string_view id) {
    if (!valid(id)) throw unknown_logbook();
    if (id == active_id())
        throw Error(i18n::text("najpierw przełącz się na inny dziennik", "switch to another logbook first"));
    std::lock_guard lock(list_->mutex);
    const Entry* e = entry_of(*list_, id);
    if (!e) throw unknown_logbook();
    return e->desktop;
}

std::vector<LogbookEntry> Logbooks::list() {
    const std::string active = active_id();
    std::vector<std::pair<std::string, std::shared_ptr<Desktop>>> pairs;
    {
        std::lock_guard lock(list_->mutex);
        // Names are read from this copy once the lock is released, since reading one may open a
        // store.
        for (const Entry& e : list_->entries) pairs.emplace_back(e.id, e.desktop);
    }
    std::vector<LogbookEntry> out;
    for (auto& [id, desktop] : pairs) {
        LogbookEntry row{id, std::nullopt, id == active, false};
        try {
            row.name = desktop->logbook_name();
        } catch (const Error&) {
            row.unreadable = true;
        }
        // An idle logbook that was never named is hidden, such as a MAIN that is listed but not
        // set up. The same logbook appears with a null name while it is active, and one that
        // failed to open appears as unreadable.
        if (!row.name && !row.active && !row.unreadable) continue;
        out.push_back(std::move(row));
    }
    return out;
}

std::string Logbooks::add() {
    std::lock_guard changing(changing_);
    const std::string active = active_id();
    std::shared_ptr<Desktop> previous;
    {
        std::lock_guard lock(list_->mutex);
        const Entry* e = entry_of(*list_, active);
        if (!e) throw missing_active();
        previous = e->desktop;
    }
    // An unnamed logbook counts as unfinished, and a second one cannot be begun on top of it.
    if (!previous->logbook_name()) throw Error(i18n::text("najpierw dokończ zakładanie tego dziennika", "finish this logbook first"));
    std::string id = base::Uuid::v4().to_string();
    remember(data_folder_, id);
    std::shared_ptr<Desktop> desktop = build(id);

    // The previous logbook gives up its active role before the thread that syncs it in the
    // background is created.
    previous->deactivate();
    std::unique_ptr<Background> bg = background(previous);
    {
        std::lock_guard lock(list_->mutex);
        if (Entry* e = entry_of(*list_, active)) {
            retire(std::exchange(e->background, std::move(bg)));
        } else {
            retire(std::move(bg));
        }
        wire(id, *desktop);
        // The entry goes in before its id becomes active, so a reader who sees the new id also
        // finds the entry. It has no background thread because those serve idle logbooks.
        list_->entries.push_back(Entry{id, desktop, nullptr, false});
        set_active(id);
    }
    reap();
    return id;
}

void Logbooks::switch_to(std::string_view wanted) {
    if (!valid(wanted)) throw unknown_logbook();
    const std::string id(wanted);
    std::lock_guard changing(changing_);
    const std::string active = active_id();
    if (id == active) return;

    std::shared_ptr<Desktop> target;
    std::shared_ptr<Desktop> previous;
    {
        std::lock_guard lock(list_->mutex);
        const Entry* t = entry_of(*list_, id);
        if (!t) throw unknown_logbook();
        target = t->desktop;
    }
    // The target is checked before anything changes, so an unfinished or unreadable one leaves the
    // current logbook active.
    if (!target->logbook_name()) throw Error(i18n::text("ten dziennik nie jest gotowy", "this logbook is not ready"));
    {
        std::lock_guard lock(list_->mutex);
        const Entry* p = entry_of(*list_, active);
        if (!p) throw missing_active();
        previous = p->desktop;
    }
    bool unfinished = false;
    // Leaving an unnamed logbook discards it. MAIN is exempt and is kept even without a name.
    if (active != MAIN) {
        try {
            unfinished = !previous->logbook_name();
        } catch (const Error&) {
            // Unreadable counts as finished: it is never erased on a guess.
        }
    }
    // Written before the erase below, so a crash in between does not leave the file naming a
    // logbook that has been discarded.
    remember(data_folder_, id);

    if (unfinished) {
        {
            std::lock_guard lock(list_->mutex);
            // While the erase runs, the mark keeps shelves and backups from picking this logbook
            // up.
            if (Entry* p = entry_of(*list_, active)) p->leaving = true;
        }
        try {
            previous->discard_unfinished();
        } catch (const Error&) {
            // Puts the old id back on disk because the switch is not going to happen. A failure
            // here is swallowed so that the caller hears about the erase.
            try {
                remember(data_folder_, active);
            } catch (const Error&) {
            }
            // An erase refused after it shut the facade down leaves a working one.
            std::shared_ptr<Desktop> fresh = previous->shutting_down() ? build(active) : nullptr;
            std::lock_guard lock(list_->mutex);
            if (Entry* p = entry_of(*list_, active)) {
                p->leaving = false;
                if (fresh) {
                    p->desktop = fresh;
                    wire(active, *fresh);
                }
            }
            // The inner handler has finished by now, so this rethrows the error from the erase,
            // not one from restoring the file.
            throw;
        }
        std::lock_guard lock(list_->mutex);
        std::erase_if(list_->entries, [&](const Entry& e) { return e.id == active; });
    } else {
        previous->deactivate();
    }

    std::unique_ptr<Background> bg = unfinished ? nullptr : background(previous);
    {
        std::lock_guard lock(list_->mutex);
        set_active(id);
        // The target's idle thread is asked to stop now that it is the active logbook. A sync
        // already running in it is not waited for.
        if (Entry* t = entry_of(*list_, id)) retire(std::move(t->background));
        // After a discard there is no such entry and bg is null, so the other branch does nothing.
        if (Entry* p = entry_of(*list_, active)) {
            retire(std::exchange(p->background, std::move(bg)));
        } else {
            retire(std::move(bg));
        }
    }
    reap();
}

desktop::Removal Logbooks::removal(std::string_view id) { return off_screen(id)->removal(); }

void Logbooks::delete_logbook(std::string_view wanted, std::string_view typed) {
    // Taken before the lookup: the active id changes only under this lock, so the logbook cannot
    // become active halfway through its deletion.
    std::lock_guard changing(changing_);
    std::shared_ptr<Desktop> desktop = off_screen(wanted);
    const std::string id(wanted);
    const std::optional<std::string> name = desktop->logbook_name();
    // Blanks around the typed text are forgiven, but the rest must match exactly. A logbook
    // without a name cannot be deleted this way.
    if (!name || *name != unicode::trim(typed))
        throw Error(i18n::text("wpisz dokładnie nazwę dziennika", "type the logbook's name exactly"));

    std::unique_ptr<Background> bg;
    {
        std::lock_guard lock(list_->mutex);
        Entry* e = entry_of(*list_, id);
        if (!e) throw unknown_logbook();
        // Networking stops finding it, and its background run ends before the
        // files go: no connection of this process may still write into them.
        e->leaving = true;
        bg = std::move(e->background);
    }
    if (bg) {
        bg->thread.request_stop();
        bg->thread.join();
        bg.reset();
    }

    // The error is kept until the list agrees with the disk and is thrown at the very end.
    std::optional<Error> result;
    try {
        desktop->erase();
    } catch (const Error& e) {
        result = e;
    }

    std::error_code ec;
    // The entry's fate depends on the database file, not on whether erase threw. If the file went
    // and a later step failed, the logbook still leaves the list and the caller still gets the
    // error.
    if (!fs::exists(desktop->folder() / store::DATABASE_FILE, ec)) {
        std::lock_guard lock(list_->mutex);
        std::erase_if(list_->entries, [&](const Entry& e) { return e.id == id; });
    } else {
        // The erase stopped before the files went; a facade it shut down is
        // replaced by a fresh one.
        std::shared_ptr<Desktop> kept = desktop->shutting_down() ? build(id) : desktop;
        // Background sync resumes for the logbook that stays, since its earlier thread was ended
        // above.
        std::unique_ptr<Background> next = background(kept);
        std::lock_guard lock(list_->mutex);
        if (Entry* e = entry_of(*list_, id)) {
            e->leaving = false;
            e->desktop = kept;
            wire(id, *kept);
            retire(std::exchange(e->background, std::move(next)));
        } else {
            retire(std::move(next));
        }
    }
    desktop.reset();
    reap();
    if (result) throw std::move(*result);
}

json::Value Logbooks::equipment_sources() {
    std::vector<std::pair<std::string, std::shared_ptr<Desktop>>> pairs;
    {
        std::lock_guard lock(list_->mutex);
        for (const Entry& e : list_->entries) pairs.emplace_back(e.id, e.desktop);
    }
    json::Value out = json::Value::array();
    for (auto& [id, desktop] : pairs) {
        json::Value sources = desktop->equipment_sources(id);
        // The per-logbook arrays are joined into one flat array: two sources from one and three
        // from another give five. An answer that is not an array adds nothing.
        if (sources.is_array())
            for (json::Value& s : sources.as_array()) out.push(std::move(s));
    }
    return out;
}

}  // namespace kelvorn::logbooks
