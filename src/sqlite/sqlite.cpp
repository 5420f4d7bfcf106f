/*
 * Wraps SQLite's C interface in owning objects: it opens and configures a connection, compiles and
 * runs statements, registers functions and groups work in transactions. Failing result codes
 * become an Error whose marker tells busy, locked and constraint failures apart, while wrong use
 * by the caller becomes a fault. A statement borrowed from the connection's cache goes back to it
 * on destruction, reset and unbound, so that asking for the same text later skips the compiling.
 * Transactions nest as savepoints named from a count on the connection, so an inner one has to end
 * before the one around it.
 */
#include "sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "base/error.hpp"
#include "sqlite/files.hpp"
#include "sqlite/turns.hpp"

namespace kelvorn::sqlite {

namespace {

// Enough for the statements a command runs over and over; past it the oldest
// waiting ones are finalized.
constexpr std::size_t CACHE_CAPACITY = 64;

// The profile settings. The busy timeout comes before them: switching the
// journal mode needs a lock another connection may hold.
constexpr const char* WRITE_SETTINGS =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
    "PRAGMA secure_delete=ON; PRAGMA cache_size=-32768; PRAGMA temp_store=MEMORY;";

std::string marker_of(int rc) {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, masks to 5,
    // which is SQLITE_BUSY, and so gets the busy marker too.
    switch (rc & 0xff) {
        case SQLITE_BUSY: return std::string(BUSY_MARKER);
        case SQLITE_LOCKED: return std::string(LOCKED_MARKER);
        case SQLITE_CONSTRAINT: return std::string(CONSTRAINT_MARKER);
        default: return {};
    }
}

Type type_of(int t) noexcept {
    switch (t) {
        case SQLITE_INTEGER: return Type::integer;
        case SQLITE_FLOAT: return Type::real;
        case SQLITE_TEXT: return Type::text;
        case SQLITE_BLOB: return Type::blob;
        // SQLITE_NULL lands here together with any code not listed.
        default: return Type::null;
    }
}

// sqlite3_exec for the guards' clean-up paths, where a failure changes nothing
// the caller could act on.
void execute_quietly(sqlite3* db, const std::string& sql) noexcept {
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

// Does not return. A null `db` is allowed and gives the code's own text; otherwise primary codes
// are compared, so 517 on the connection still matches a passed 5.
void throw_error(sqlite3* db, int rc) {
    // Some calls (API misuse, out of memory at open) fail without leaving their
    // text on the connection; then the code's own text is all there is.
    const bool on_connection = db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff);
    const char* text = on_connection ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw Error(text ? text : "unknown SQLite error", marker_of(rc));
}

// --- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // A self-move would otherwise finalize the statement and then keep the dead pointer.
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

// Finalizing null does nothing, so a moved-from statement needs no check.
Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::fail(int rc) const { throw_error(db_, rc); }

Statement& Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the text before the call returns, so the caller's buffer
    // may go away at once.
    const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

// SQLite keeps the pointer instead of a copy: the text must stay alive and unchanged until the
// parameter is bound again, the bindings are cleared or the statement is finalized. A reset alone
// does not let go of it.
Statement& Statement::bind_text_unowned(int index, std::string_view text) {
    const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A null pointer would bind NULL, not an empty blob.
    static const std::uint8_t empty = 0;
    const void* data = bytes.empty() ? &empty : bytes.data();
    const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind_null(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

int Statement::parameter_index(std::string_view name) const {
    const std::string n(name);
    // The name includes its prefix, as in ":id". SQLite numbers parameters from 1, which leaves 0
    // to mean that there is none of that name.
    const int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
    if (index == 0) throw kelvorn::fault(fmt::format("no parameter named {}", name));
    return index;
}

// True means a row is ready to read, false that the statement has finished. It is not reset after
// false; run() does that itself, and other callers use reset().
bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The text belongs to the connection and is replaced by the reset below.
    Error error(sqlite3_errmsg(db_), marker_of(rc));
    sqlite3_reset(stmt_);
    throw error;
}

std::int64_t Statement::run() {
    // Rows, such as those of a RETURNING clause, are dropped. If a step throws, it has already
    // reset the statement.
    while (step()) {
    }
    // SQLite keeps this count from the latest INSERT, UPDATE or DELETE on the connection; other
    // statements leave it as it was, so the result means something just after one of those three.
    const std::int64_t changes = sqlite3_changes64(db_);
    sqlite3_reset(stmt_);
    return changes;
}

// sqlite3_reset repeats the code of a failed run, which step() has already thrown, so it is
// ignored here.
void Statement::reset() noexcept { sqlite3_reset(stmt_); }
// Bindings survive a reset, hence a call of its own.
void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

Type Statement::column_type(int column) const noexcept {
    return type_of(sqlite3_column_type(stmt_, column));
}

std::int64_t Statement::column_int64(int column) const noexcept {
    // SQLite converts other types on the way: NULL reads as 0 and the text "12abc" as 12.
    return sqlite3_column_int64(stmt_, column);
}

std::string_view Statement::column_text(int column) const {
    // The type is read first because sqlite3_column_text may convert the value, after which its
    // type is no longer defined.
    const bool null = sqlite3_column_type(stmt_, column) == SQLITE_NULL;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked for after the text, so that it counts the bytes of the UTF-8 form. The returned view
    // lasts until the next step, reset or conversion of this column.
    const int n = sqlite3_column_bytes(stmt_, column);
    if (!p) {
        // NULL reads as empty text; any other value without a pointer ran out of memory.
        if (!null) fail(SQLITE_NOMEM);
        return {};
    }
    return {p, static_cast<std::size_t>(n)};
}

// No conversion: an integer 5 gives nullopt here, while column_text() gives "5".
std::optional<std::string_view> Statement::column_text_only(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p) fail(SQLITE_NOMEM);
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::span<const std::uint8_t> Statement::column_blob(int column) const {
    // The pointer belongs to SQLite and ends with the next step, reset or conversion of the
    // column, so a caller that needs the bytes longer copies them.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    if (!p) {
        // An empty blob has no pointer either; only bytes without one are a failure.
        if (n > 0) fail(SQLITE_NOMEM);
        return {};
    }
    return {p, static_cast<std::size_t>(n)};
}

// --- CachedStatement -------------------------------------------------------

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      sql_(std::move(other.sql_)),
      stmt_(std::move(other.stmt_)) {}

CachedStatement::~CachedStatement() {
    // A moved-from object has a null owner and gives nothing back. The owner is a plain pointer,
    // so the connection object has to outlive what it lent.
    if (owner_ && stmt_.stmt_) owner_->give_back(std::move(sql_), std::move(stmt_));
}

// --- registered functions --------------------------------------------------

Type FunctionArgs::type(std::size_t i) const noexcept {
    // The index is not checked here or in the readers below; it must be less than the number of
    // arguments.
    return type_of(sqlite3_value_type(values_[i]));
}

std::int64_t FunctionArgs::int64(std::size_t i) const noexcept {
    return sqlite3_value_int64(values_[i]);
}

std::string_view FunctionArgs::text(std::size_t i) const {
    // The view points into SQLite's own value, which lasts no longer than the running call of the
    // function.
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(values_[i]));
    if (!p) {
        if (sqlite3_value_type(values_[i]) != SQLITE_NULL) throw Error(sqlite3_errstr(SQLITE_NOMEM));
        return {};
    }
    return {p, static_cast<std::size_t>(sqlite3_value_bytes(values_[i]))};
}

std::span<const std::uint8_t> FunctionArgs::blob(std::size_t i) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(values_[i]));
    const int n = sqlite3_value_bytes(values_[i]);
    if (!p) {
        if (n > 0) throw Error(sqlite3_errstr(SQLITE_NOMEM));
        return {};
    }
    return {p, static_cast<std::size_t>(n)};
}

void FunctionResult::set_text(std::string_view text) {
    // Copied at once, since the text is often a local of the function that is about to return.
    sqlite3_result_text64(ctx_, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void FunctionResult::set_blob(std::span<const std::uint8_t> bytes) {
    // As in bind_blob(), a null pointer would turn an empty blob into NULL; with a size of 0 this
    // byte is not read.
    static const std::uint8_t empty = 0;
    sqlite3_result_blob64(ctx_, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                          SQLITE_TRANSIENT);
}

void FunctionResult::set_int64(std::int64_t value) { sqlite3_result_int64(ctx_, value); }
void FunctionResult::set_null() { sqlite3_result_null(ctx_); }

// The two C callbacks behind a registered function. SQLite passes the ScalarFunction back as user
// data; `call` turns what it throws into an error of the running statement, and `destroy` frees it
// once the function is replaced or the connection closes.
struct FunctionTrampoline {
    // No exception may cross back into SQLite's C frames.
    static void call(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
        auto* fn = static_cast<ScalarFunction*>(sqlite3_user_data(ctx));
        try {
            FunctionArgs args(std::span<sqlite3_value*>(argv, static_cast<std::size_t>(argc)));
            FunctionResult result(ctx);
            (*fn)(args, result);
        } catch (const Error& e) {
            const std::string& text = e.full_message();
            sqlite3_result_error(ctx, text.data(), static_cast<int>(text.size()));
        } catch (const std::bad_alloc&) {
            // std::bad_alloc derives from std::exception, so it has to be caught before it to be
            // reported as out of memory.
            sqlite3_result_error_nomem(ctx);
        } catch (const std::exception& e) {
            sqlite3_result_error(ctx, e.what(), -1);
        } catch (...) {
            sqlite3_result_error(ctx, "function failed", -1);
        }
    }
    static void destroy(void* p) noexcept { delete static_cast<ScalarFunction*>(p); }
};

// --- Connection ------------------------------------------------------------

Connection Connection::open(const std::filesystem::path& path, const Options& options) {
    // With this flag calls return extended codes, from the open itself onwards, which is why codes
    // are masked with 0xff before they are compared.
    int flags = SQLITE_OPEN_EXRESCODE;
    switch (options.mode) {
        case Mode::read_only: flags |= SQLITE_OPEN_READONLY; break;
        case Mode::read_write: flags |= SQLITE_OPEN_READWRITE; break;
        case Mode::read_write_create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    }
    sqlite3* db = nullptr;
    // file_layer() is evaluated before the open starts the library, and its memory setting depends
    // on that order. A null name selects SQLite's default layer.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, file_layer());
    // The handle exists even when opening failed, and must be closed.
    Connection connection(db);
    if (rc != SQLITE_OK) throw_error(db, rc);

    const auto ms = options.busy_timeout.count();
    // Clamped to int: -5 becomes 0 and 3000000000 becomes 2147483647. With 0 a lock conflict fails
    // at once instead of waiting.
    const int timeout = ms <= 0 ? 0 : ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
    const int brc = sqlite3_busy_timeout(db, timeout);
    if (brc != SQLITE_OK) throw_error(db, brc);
    if (options.mode != Mode::read_only && options.settings) connection.apply_settings();
    return connection;
}

// The settings run in order and the first failure throws, leaving the later ones unset. The
// negative cache size is in KiB: 32768 KiB is 32 MiB.
void Connection::apply_settings() { execute(WRITE_SETTINGS); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      savepoints_(std::exchange(other.savepoints_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Its own statements and handle go first; overwriting db_ would leak the open connection.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        savepoints_ = std::exchange(other.savepoints_, 0);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    // Statements first: sqlite3_close refuses a connection with live statements.
    cache_.clear();
    // Statements still held outside the cache do not make this fail: sqlite3_close_v2 keeps the
    // connection's memory until the last of them is finalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Takes several statements in one text and drops any rows. When one fails, those before it have
// already taken effect unless a transaction surrounds them.
void Connection::execute(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The Error is built before the message it reads from is freed.
        Error error(message ? message : sqlite3_errmsg(db_), marker_of(rc));
        sqlite3_free(message);
        throw error;
    }
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The length is passed, so the view needs no terminating zero. The persistent flag tells
    // SQLite that the statement will be kept for long.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) throw_error(db_, rc);
    // SQLite reports success without a statement for text that is empty or holds just comments.
    if (!stmt) throw kelvorn::fault("empty SQL statement");
    // Owned from here on, so the fault below finalizes it.
    Statement statement(db_, stmt);
    // A second statement in the text would be silently ignored.
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
        // "SELECT 1; " passes, "SELECT 1; SELECT 2" does not; a comment after the semicolon is
        // refused as well.
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';')
            throw kelvorn::fault("more than one SQL statement in a prepared text");
    }
    return statement;
}

CachedStatement Connection::cached(std::string_view sql) {
    // Newest first: a statement just given back is the likeliest to be asked for.
    for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
        // The text must match byte for byte; a different space compiles a new statement.
        if (it->first == sql) {
            // Key and statement are moved out before the entry is erased. While lent, a statement
            // is not in the cache, so a second request for the same text compiles another, and
            // both may end up waiting here.
            std::string key = std::move(it->first);
            Statement stmt = std::move(it->second);
            // A reverse iterator's base lies one past its element: with three entries, rbegin()
            // means index 2 but its base is 3, and the base of the next one is 2, the entry to
            // erase.
            cache_.erase(std::next(it).base());
            return CachedStatement(this, std::move(key), std::move(stmt));
        }
    }
    return CachedStatement(this, std::string(sql), prepare(sql));
}

void Connection::give_back(std::string sql, Statement stmt) noexcept {
    // An idle statement left in mid-run would keep its read transaction open, and one left bound
    // could still point at text from bind_text_unowned().
    stmt.reset();
    stmt.clear_bindings();
    try {
        // The front has waited longest. Erasing it at 64 before appending keeps the cache at 64 or
        // fewer.
        if (cache_.size() >= CACHE_CAPACITY) cache_.erase(cache_.begin());
        cache_.emplace_back(std::move(sql), std::move(stmt));
    } catch (...) {
        // Out of memory: the statement is finalized instead of kept.
    }
}

std::size_t Connection::cached_count() const noexcept { return cache_.size(); }
// Statements that are lent out are not touched and still come back to the cache afterwards.
void Connection::flush_cache() noexcept { cache_.clear(); }

void Connection::release_memory() noexcept { (void)sqlite3_db_release_memory(db_); }

namespace {

const char* pragma_of(Setting setting) {
    return setting == Setting::cache_kib ? "cache_size" : "wal_autocheckpoint";
}

}  // namespace

RaisedSetting::RaisedSetting(Connection& connection, Setting setting, std::int64_t value)
    : connection_(connection), setting_(setting) {
    Statement st = connection_.prepare(fmt::format("PRAGMA {}", pragma_of(setting_)));
    // Without a row there is nothing to compare, and before_ stays empty, so end() changes
    // nothing.
    if (!st.step()) return;
    const std::int64_t present = st.column_int64(0);
    // The cache's size is negative in KiB and positive in pages.
    const std::int64_t wanted = setting_ == Setting::cache_kib ? -value : value;
    // Raises, never lowers. With a cache at -32768, a value of 65536 gives -65536 and is applied,
    // while 16384 is not; a size in pages is left alone. A checkpoint limit of 1000 rises to 4000,
    // but 0, which means no automatic checkpoints, stays.
    const bool raise = setting_ == Setting::cache_kib ? present < 0 && wanted < present : present > 0 && present < wanted;
    if (!raise) return;
    connection_.execute(fmt::format("PRAGMA {}={}", pragma_of(setting_), wanted));
    // Recorded after the change succeeded, so end() restores just what was really changed.
    before_ = present;
}

void RaisedSetting::end() noexcept {
    if (!before_) return;
    try {
        connection_.execute(fmt::format("PRAGMA {}={}", pragma_of(setting_), *before_));
    } catch (...) {
    }
    // Emptied even when restoring failed, so a second call does nothing.
    before_.reset();
}

std::int64_t Connection::user_version() {
    Statement stmt = prepare("PRAGMA user_version");
    if (!stmt.step()) throw kelvorn::fault("PRAGMA user_version returned no row");
    return stmt.column_int64(0);
}

void Connection::set_user_version(std::int64_t version) {
    // A pragma takes no bound parameter; the number is checked, then written.
    if (version < std::numeric_limits<std::int32_t>::min() ||
        version > std::numeric_limits<std::int32_t>::max())
        throw kelvorn::fault(fmt::format("user_version {} is outside the 32-bit range", version));
    execute(fmt::format("PRAGMA user_version={}", version));
}

// SQLite turns autocommit off at BEGIN and back on when the transaction ends, also when it rolls
// back by itself.
bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const noexcept {
    return sqlite3_last_insert_rowid(db_);
}

Connection::Holds Connection::holds() const noexcept {
    if (sqlite3_get_autocommit(db_) != 0) return Holds::none;
    // The null name asks for the highest state among all attached databases. A deferred
    // transaction that has not touched any yet counts as read.
    return sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE ? Holds::write : Holds::read;
}

// Walks every statement of the connection, cached ones included. Busy means stepped but neither
// finished nor reset, so this also finds reads outside an explicit transaction, for which holds()
// gives none.
bool Connection::reading() const noexcept {
    for (sqlite3_stmt* st = sqlite3_next_stmt(db_, nullptr); st; st = sqlite3_next_stmt(db_, st))
        if (sqlite3_stmt_busy(st)) return true;
    return false;
}

void Connection::register_function(std::string_view name, int arity, bool deterministic,
                                   ScalarFunction function) {
    // On the heap because SQLite keeps the pointer long after this call has returned.
    auto holder = std::make_unique<ScalarFunction>(std::move(function));
    const std::string n(name);
    int flags = SQLITE_UTF8;
    // A function not marked deterministic could be reached from a schema a
    // hostile file brings along; keep those to statements run directly.
    flags |= deterministic ? SQLITE_DETERMINISTIC : SQLITE_DIRECTONLY;
    // On failure SQLite calls destroy itself, so the holder is released first.
    const int rc = sqlite3_create_function_v2(db_, n.c_str(), arity, flags, holder.release(),
                                              &FunctionTrampoline::call, nullptr, nullptr,
                                              &FunctionTrampoline::destroy);
    if (rc != SQLITE_OK) throw_error(db_, rc);
}

// --- Transaction -----------------------------------------------------------

Transaction::Transaction(Connection& connection, Begin begin) : connection_(connection) {
    // Inside an open transaction `begin` has no effect. The first savepoint is kelvorn_sp1, one
    // within it kelvorn_sp2; the count rises after SAVEPOINT succeeded, so a failure leaves it
    // right.
    if (connection_.in_transaction()) {
        std::string name = fmt::format("kelvorn_sp{}", connection_.savepoints_ + 1);
        connection_.execute("SAVEPOINT " + name);
        ++connection_.savepoints_;
        savepoint_ = std::move(name);
    } else if (begin == Begin::immediate) {
        // BEGIN IMMEDIATE takes the write lock now, so a rival writer is waited for here, up to
        // the busy timeout, rather than at the first write.
        const detail::Waiting waiting(connection_.db_);
        connection_.execute("BEGIN IMMEDIATE");
    } else {
        // Takes no lock yet; the first read or write does, and that statement can then fail as
        // busy.
        connection_.execute("BEGIN DEFERRED");
    }
}

void Transaction::commit() {
    if (!open_) throw kelvorn::fault("transaction already ended");
    if (nested()) {
        // Hands the inner work to the level around it; it is still lost if that level rolls back.
        connection_.execute("RELEASE " + savepoint_);
        --connection_.savepoints_;
    } else {
        connection_.execute("COMMIT");
    }
    // Reached just on success: after a failed COMMIT the transaction still counts as open, so it
    // can be tried again or undone by the destructor.
    open_ = false;
}

Transaction::~Transaction() {
    if (!open_) return;
    sqlite3* db = connection_.db_;
    if (nested()) {
        // Undo the inner work, then drop the savepoint so the outer level goes on.
        execute_quietly(db, "ROLLBACK TO " + savepoint_);
        execute_quietly(db, "RELEASE " + savepoint_);
        // Lowered again so that the next savepoint at this level reuses the name.
        --connection_.savepoints_;
    } else if (sqlite3_get_autocommit(db) == 0) {
        // SQLite may already have rolled back by itself (a full disk, an I/O error).
        execute_quietly(db, "ROLLBACK");
    }
}

}  // namespace kelvorn::sqlite
