#pragma once
// The logbooks of one data folder, open side by side: "main" in the data folder
// itself, every other one in "logbooks/<uuid>". One of them is active (the one
// the window shows); the others sync in the background, and all of them are
// backed up on a timer and at the close.
//
// Locks, outermost first: the shell's workspace lease, `changing` (one list
// change at a time: add, switch, delete, the walk of prepare_shutdown), the list
// lock, the active-id lock, the handler slots; the backup-writing lock and the
// secure-storage lock innermost. The list lock is held only to read, copy or
// change entries: never while a facade stops its threads or a thread is joined,
// because those threads (discovery, sessions) reach the list through `Shelf`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "base/wait.hpp"
#include "desktop/files/backups.hpp"
#include "desktop/desktop.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvorn::logbooks {

inline constexpr std::string_view MAIN = "main";
inline constexpr std::string_view LOGBOOKS_FOLDER = "logbooks";
inline constexpr std::string_view ACTIVE_FILE = "active";

// The first wait of a background thread, the backup thread's period and the
// wait after a failed sync run, in milliseconds.
inline constexpr std::int64_t FIRST_WAIT_MS = 15'000;
inline constexpr std::int64_t BACKUP_PERIOD_MS = 120'000;
inline constexpr std::int64_t FAILED_SYNC_WAIT_MS = desktop::SYNC_IDLE_SECONDS * 1000;

// "main", or a UUID in its canonical text (lowercase, hyphenated) only.
bool valid(std::string_view id);
// The logbook's folder: the data folder for "main", else "logbooks/<id>".
std::filesystem::path directory(const std::filesystem::path& data_folder, std::string_view id);
// Makes the data folder before the first start: the missing parents (a fresh
// account has no "~/.local/share" yet) and the folder itself, each 0700 as the
// user's own data. An existing folder is left as it is; a path that names
// something other than a folder fails ("the data folder {} is not a folder").
// An empty path is the working folder.
void make_data_folder(const std::filesystem::path& data_folder);
// Writes `id` as the logbook active at the next start (the folder made 0700).
void remember(const std::filesystem::path& data_folder, std::string_view id);

using Factory = std::function<std::shared_ptr<desktop::Desktop>(const std::filesystem::path& folder)>;

// Waits up to `millis` or until `stop` is requested, whichever is first.
using Waiter = base::Waiter;
// A pass over the open logbooks, first one first; the real one is back_up_all.
using BackupPass = std::function<void(const std::filesystem::path& data_folder, desktop::Desktop& first,
                                      const std::vector<std::shared_ptr<desktop::Desktop>>& others,
                                      desktop::BackupTrigger trigger, base::Clock& clock)>;

// What the suite replaces. Empty members take the system's.
struct Options {
    std::shared_ptr<base::Clock> clock;  // wall time of backups, monotonic time of waits
    Waiter wait;
    std::int64_t first_wait_ms = FIRST_WAIT_MS;
    BackupPass backup_pass;
};

// A background thread and whether it has ended.
struct Background {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

struct Entry {
    std::string id;
    std::shared_ptr<desktop::Desktop> desktop;
    // The logbook's background sync while it is not active.
    std::unique_ptr<Background> background;
    // Being deleted: networking is no longer handed the facade.
    bool leaving = false;
};

// The open logbooks, behind the list lock.
struct List {
    std::mutex mutex;
    std::vector<Entry> entries;
};

struct ActiveId {
    mutable std::shared_mutex mutex;
    std::string id;
    std::string get() const {
        std::shared_lock lock(mutex);
        return id;
    }
};

// One row of the list the front end shows: {id, name, active, unreadable}.
struct LogbookEntry {
    std::string id;
    std::optional<std::string> name;
    bool active = false;
    bool unreadable = false;
    void write(json::Writer& w) const;
    friend bool operator==(const LogbookEntry&, const LogbookEntry&) = default;
};

// The other open logbooks, as every facade's networking sees them. It does
// not own the list: a facade never keeps the other facades alive.
class Shelf final : public desktop::Neighbours {
public:
    Shelf(std::weak_ptr<List> list, std::shared_ptr<const ActiveId> active)
        : list_(std::move(list)), active_(std::move(active)) {}
    // The other logbooks that joined a collection, in list order.
    std::vector<std::shared_ptr<desktop::Desktop>> others() override;
    // The first other logbook of `collection`.
    std::shared_ptr<desktop::Desktop> find(const base::Uuid& collection) override;

private:
    std::vector<std::shared_ptr<desktop::Desktop>> all_others();
    std::weak_ptr<List> list_;
    std::shared_ptr<const ActiveId> active_;
};

// One backup pass over every open logbook ("main" first); none open: nothing.
void back_up(const std::filesystem::path& data_folder, List& list, desktop::BackupTrigger trigger,
             base::Clock& clock, const BackupPass& pass);

class Logbooks {
public:
    // Opens every logbook of the data folder (reading no database); fails only
    // when the "logbooks" folder cannot be read. Every facade, those added later
    // included, starts its relayed node with `relay` when given.
    static std::unique_ptr<Logbooks> open(std::filesystem::path data_folder,
                                          std::optional<desktop::RelaySettings> relay = std::nullopt);
    static std::unique_ptr<Logbooks> open_with(std::filesystem::path data_folder, Factory factory,
                                               Options options = {});

    Logbooks(const Logbooks&) = delete;
    Logbooks& operator=(const Logbooks&) = delete;
    // Stops and joins every thread it started.
    ~Logbooks();

    const std::filesystem::path& data_folder() const noexcept { return data_folder_; }

    std::string active_id() const { return active_->get(); }
    // The active logbook's facade, or "the active logbook is missing".
    std::shared_ptr<desktop::Desktop> active();
    // The logbooks to show: an unfinished one only while it is active.
    std::vector<LogbookEntry> list();
    // A new logbook, made active; its id.
    std::string add();
    void switch_to(std::string_view id);
    desktop::Removal removal(std::string_view id);
    // Erases the logbook (not the active one) once `typed` is its name.
    void delete_logbook(std::string_view id, std::string_view typed);
    json::Value equipment_sources();

    // Installed on every open logbook and on those added later; only the
    // active logbook's notifications reach them.
    void set_change_handler(desktop::ChangeHandler handler);
    void set_progress_handler(desktop::ProgressHandler handler);

    // Starts the background threads of the logbooks not active and the backup
    // thread. Once.
    void start();
    // Takes the final backup (first call only), then stops every background
    // thread and shuts every facade down. Any number of calls.
    void prepare_shutdown();

    // Background and backup threads that have not ended yet.
    std::size_t running_threads();

private:
    struct Token {};

public:
    Logbooks(Token, std::filesystem::path data_folder, Factory factory, Options options);

private:
    std::shared_ptr<desktop::Desktop> build(std::string_view id);
    // Under the list lock: the handlers' wrappers on one facade.
    void wire(const std::string& id, desktop::Desktop& desktop);
    std::unique_ptr<Background> background(std::shared_ptr<desktop::Desktop> desktop);
    std::shared_ptr<desktop::Desktop> off_screen(std::string_view id);
    // Asks the thread to end; it is joined later, outside the list lock.
    void retire(std::unique_ptr<Background> background);
    // Joins the retired threads that have ended.
    void reap();
    void set_active(std::string id);

    const std::filesystem::path data_folder_;
    const Factory factory_;
    const std::shared_ptr<base::Clock> clock_;
    const Waiter wait_;
    const std::int64_t first_wait_ms_;
    const BackupPass backup_pass_;

    std::mutex changing_;
    const std::shared_ptr<List> list_;
    const std::shared_ptr<ActiveId> active_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> started_{false};

    std::mutex change_slot_mutex_;
    std::shared_ptr<const desktop::ChangeHandler> change_slot_;
    std::mutex progress_slot_mutex_;
    std::shared_ptr<const desktop::ProgressHandler> progress_slot_;

    std::mutex threads_mutex_;
    std::vector<std::unique_ptr<Background>> retired_;
    std::unique_ptr<Background> backup_thread_;
};

}  // namespace kelvorn::logbooks
