#pragma once
// A thin owner of SQLite connections and statements. Values reach SQL only as
// bound parameters; the one thing ever spliced into SQL text is an Identifier,
// which can only be made from a literal checked at compile time, so that the
// store's closed list of tables is the only source of table names.
//
// Every failure is a kelvorn::Error whose message is SQLite's own text
// (sqlite3_errmsg), with a marker for the kinds a caller acts on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace kelvorn::sqlite {

// Another connection holds the lock this one needs, and the busy timeout ran
// out (or, for a write after a read in a deferred transaction under WAL, waiting
// could never help).
inline constexpr std::string_view BUSY_MARKER = "sqlite-busy";
// A conflict inside this process: a table in use by another statement of the
// same connection, or of a connection sharing its cache.
inline constexpr std::string_view LOCKED_MARKER = "sqlite-locked";
// A UNIQUE, PRIMARY KEY, NOT NULL, CHECK or FOREIGN KEY rule refused a change.
inline constexpr std::string_view CONSTRAINT_MARKER = "sqlite-constraint";

// How long a connection waits for a lock unless told otherwise.
inline constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{5000};

// A name that may appear in SQL text. Only lowercase ASCII letters, digits and
// '_' (not first), checked when the program is compiled, so it needs no quoting.
class Identifier {
public:
    template <std::size_t N>
    consteval Identifier(const char (&name)[N]) : name_(name, N - 1) {
        if (N < 2) throw "an identifier is not empty";
        for (std::size_t i = 0; i + 1 < N; ++i) {
            const char c = name[i];
            const bool letter = (c >= 'a' && c <= 'z') || c == '_';
            const bool digit = c >= '0' && c <= '9';
            if (!letter && !(digit && i > 0)) throw "an identifier is [a-z_][a-z0-9_]*";
        }
    }
    constexpr std::string_view view() const noexcept { return name_; }

private:
    std::string_view name_;
};

enum class Mode {
    read_only,
    read_write,         // the file must exist
    read_write_create,  // the file is created when missing
};

struct Options {
    Mode mode = Mode::read_write;
    std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT;
    // False: a connection that may write leaves the profile settings to a later
    // apply_settings(), so that it can look at a file without changing it first.
    bool settings = true;
};

enum class Type { integer, real, text, blob, null };

class Connection;

// A prepared statement. Parameters are numbered from 1, result columns from 0,
// as SQLite numbers them. Views returned by the column readers stay valid until
// the next step, reset or destruction.
class Statement {
public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    Statement& bind_text(int index, std::string_view text);
    // The same without SQLite's copy of the text, which must then stay as it is
    // until the statement is reset, rebound or destroyed: for one large value,
    // which would otherwise be held twice while it is written.
    Statement& bind_text_unowned(int index, std::string_view text);
    Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
    Statement& bind_int64(int index, std::int64_t value);
    Statement& bind_null(int index);
    // The number of a named parameter (":name", "@name", "$name"); throws when
    // the statement has none by that name.
    int parameter_index(std::string_view name) const;

    // Runs to the next row: true when a row is ready, false when the statement
    // is done. A failure resets the statement, so it can run again.
    bool step();
    // Runs a statement that returns no rows (or whose rows do not matter) to its
    // end and resets it; the bindings stay. Returns the rows it changed.
    std::int64_t run();
    // Back to the start, keeping the bindings.
    void reset() noexcept;
    void clear_bindings() noexcept;

    int column_count() const noexcept;
    Type column_type(int column) const noexcept;
    bool column_is_null(int column) const noexcept { return column_type(column) == Type::null; }
    std::int64_t column_int64(int column) const noexcept;
    std::string_view column_text(int column) const;
    // The text of a column stored as text, or none for any other type: one
    // look at the type where column_type and then column_text take two, for
    // readers of many rows that accept only text.
    std::optional<std::string_view> column_text_only(int column) const;
    std::span<const std::uint8_t> column_blob(int column) const;

    // The statement SQLite runs: for telling cached statements apart in tests.
    sqlite3_stmt* handle() const noexcept { return stmt_; }

private:
    friend class Connection;
    friend class CachedStatement;
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    [[noreturn]] void fail(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// A statement lent by the connection's cache; it goes back, reset and with its
// bindings cleared, when this handle is destroyed. Two handles for the same SQL
// at once are two different statements. Must not outlive the connection.
class CachedStatement {
public:
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

    Statement& operator*() noexcept { return stmt_; }
    Statement* operator->() noexcept { return &stmt_; }

private:
    friend class Connection;
    CachedStatement(Connection* owner, std::string sql, Statement stmt) noexcept
        : owner_(owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
    Connection* owner_;
    std::string sql_;
    Statement stmt_;
};

// The arguments of a call of a registered function.
class FunctionArgs {
public:
    std::size_t size() const noexcept { return values_.size(); }
    Type type(std::size_t i) const noexcept;
    std::int64_t int64(std::size_t i) const noexcept;
    std::string_view text(std::size_t i) const;
    std::span<const std::uint8_t> blob(std::size_t i) const;

private:
    friend struct FunctionTrampoline;
    explicit FunctionArgs(std::span<sqlite3_value*> values) noexcept : values_(values) {}
    std::span<sqlite3_value*> values_;
};

// Where a registered function puts its result; a function that sets none
// returns NULL. A function that throws fails the statement with the message of
// what it threw.
class FunctionResult {
public:
    void set_text(std::string_view text);
    void set_blob(std::span<const std::uint8_t> bytes);
    void set_int64(std::int64_t value);
    void set_null();

private:
    friend struct FunctionTrampoline;
    explicit FunctionResult(sqlite3_context* ctx) noexcept : ctx_(ctx) {}
    sqlite3_context* ctx_;
};

using ScalarFunction = std::function<void(const FunctionArgs&, FunctionResult&)>;

class Connection {
public:
    // Opens `path` (":memory:" for a private in-memory database). The busy
    // timeout is set first, on every connection; a connection that may write
    // then runs the profile settings: write-ahead log, full sync at commit,
    // foreign keys enforced, deleted content overwritten, 32 MiB of page cache,
    // temporary tables in memory.
    static Connection open(const std::filesystem::path& path, const Options& options = {});
    // The profile settings that open() runs on a connection that may write.
    void apply_settings();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Runs SQL text of one or more statements that take no parameters (schema
    // batches). Never for text that holds a value.
    void execute(std::string_view sql);

    Statement prepare(std::string_view sql);
    // A statement from the cache, prepared on first use.
    CachedStatement cached(std::string_view sql);
    // Statements waiting in the cache (not counting those lent out).
    std::size_t cached_count() const noexcept;
    // Drops every statement waiting in the cache.
    void flush_cache() noexcept;
    // Gives back the memory of the page cache that no open statement uses, for
    // a connection kept open between rare pieces of work.
    void release_memory() noexcept;

    std::int64_t user_version();
    // SQLite keeps the version as a signed 32-bit number; values outside throw.
    void set_user_version(std::int64_t version);

    // True while a transaction is open on this connection.
    bool in_transaction() const noexcept;
    std::int64_t last_insert_rowid() const noexcept;
    // True while a statement of this connection is part-way through its rows;
    // the schema cannot lose a table or an index meanwhile.
    bool reading() const noexcept;
    // What the open transaction holds: none outside one; read for a deferred
    // transaction, also before its first statement has taken a snapshot; write
    // once it holds the write lock (BEGIN IMMEDIATE, or after a first write).
    enum class Holds : std::uint8_t { none, read, write };
    Holds holds() const noexcept;

    // Makes `function` callable from SQL on this connection as `name` with
    // `arity` arguments (-1: any number). Deterministic functions may appear in
    // indexes and CHECK rules; the others only in statements run directly.
    void register_function(std::string_view name, int arity, bool deterministic,
                           ScalarFunction function);

    sqlite3* handle() const noexcept { return db_; }

private:
    friend class Transaction;
    friend class CachedStatement;
    explicit Connection(sqlite3* db) noexcept : db_(db) {}
    void give_back(std::string sql, Statement stmt) noexcept;
    void close() noexcept;

    sqlite3* db_ = nullptr;
    std::vector<std::pair<std::string, Statement>> cache_;  // oldest first
    int savepoints_ = 0;  // open Transaction guards that are savepoints
};

enum class Begin {
    immediate,  // takes the write lock at once: the form for every write
    deferred,   // takes locks as statements need them: for reads
};

// A transaction guard. At the outermost level it begins a transaction; inside
// another one it opens a savepoint, so that a failing inner step can be undone
// alone. Not committed by the time it is destroyed, it rolls back: by an
// exception, an early return, or a failed commit alike.
class Transaction {
public:
    explicit Transaction(Connection& connection, Begin begin = Begin::immediate);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();
    bool nested() const noexcept { return !savepoint_.empty(); }

private:
    Connection& connection_;
    std::string savepoint_;  // empty at the outermost level
    bool open_ = true;
};

// A connection setting raised for a scope, for work that runs faster with a
// wider page cache or a longer write-ahead log than everyday use wants. Only
// ever raised: a setting already larger, or one the user gave in other units,
// is left as it is. The value it had comes back when the guard is dropped, or
// at once by `end`; putting it back never throws, since only memory held or how
// long the log grows depends on it.
enum class Setting : std::uint8_t {
    cache_kib,             // the page cache, in KiB (a size set in pages stays)
    autocheckpoint_pages,  // pages the log reaches before it is copied back (0: never copied, stays)
};

class RaisedSetting {
public:
    RaisedSetting(Connection& connection, Setting setting, std::int64_t value);
    RaisedSetting(const RaisedSetting&) = delete;
    RaisedSetting& operator=(const RaisedSetting&) = delete;
    ~RaisedSetting() { end(); }

    void end() noexcept;
    bool raised() const noexcept { return before_.has_value(); }

private:
    Connection& connection_;
    Setting setting_;
    std::optional<std::int64_t> before_;
};

// ---- turns at the write lock ---------------------------------------------------
// SQLite gives the write lock to whichever connection asks for it while it is
// free, and a connection that waits only tries again now and then (its busy
// handler sleeps up to 100 ms between tries). A writer that commits and begins
// again at once, step after step, would keep the lock from every other writer
// of the file for as long as its steps last. So each outermost BEGIN IMMEDIATE
// of this process counts as waiting until it returns, and a long writer lets
// those in between its steps by give_way.

// How long give_way waits at most: a waiting writer tries again within 100 ms.
inline constexpr std::chrono::milliseconds GIVE_WAY_BOUND{1000};

// Waits until every writer of the connection's database file in this process
// that was waiting to begin when called has begun or given up, or until
// `bound` has passed; at once when none waits. Called outside a transaction.
void give_way(const Connection& connection, std::chrono::milliseconds bound = GIVE_WAY_BOUND);

// How many writers of the connection's database file in this process are
// waiting to begin now.
std::size_t writers_waiting(const Connection& connection);

// The kelvorn::Error for a failed call that returned `rc` on `db`, keeping
// SQLite's text.
[[noreturn]] void throw_error(sqlite3* db, int rc);

}  // namespace kelvorn::sqlite
