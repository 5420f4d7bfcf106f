#pragma once
// WSJT-X (and JTDX, MSHV: programs that speak its UDP protocol) as a source of
// logged contacts: the listener's settings and status, the datagram decoder,
// the listener thread ("kelvorn-wsjtx") and the import of the contacts it
// reports as logged.
//
// Only two message types are read: 0 (heartbeat) and 12 (logged ADIF). WSJT-X
// sends type 5 (QSO logged) too for the same contact, so reading it as well
// would log each contact twice; a sender heard only in type 5 is named in the
// status, since its contacts never arrive.
//
// Binding. In loopback mode the socket binds 127.0.0.1:port exclusively (no
// address or port reuse): a second program on the port then fails to bind
// instead of silently taking every datagram. In multicast mode the socket
// shares the port (that is the point of a group), binds the group address
// itself and takes only the datagrams of its own group, so neither unicast
// from other hosts nor another group on the same port reaches it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/held.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/writer.hpp"
#include "net/net.hpp"

namespace kelvorn::store {
class Store;
}

namespace kelvorn::wsjtx {

inline constexpr std::string_view PREFERENCES_KEY = "wsjtx";
inline constexpr std::uint32_t MAGIC = 0xADBCCBDA;
inline constexpr std::int64_t RECEIVE_MS = 500;
inline constexpr std::size_t BUFFER_BYTES = 65'536;
// The pauses before each further try of a contact whose import found the
// database busy (another writer holding it past the busy wait): about 10 s in
// all before its failure is shown.
inline constexpr std::array<std::chrono::milliseconds, 3> BUSY_PAUSES{
    std::chrono::milliseconds(2'000), std::chrono::milliseconds(3'000), std::chrono::milliseconds(5'000)};
// The longest id or version text the status keeps.
inline constexpr std::size_t NAME_BYTES = 128;

// Meta "wsjtx". Every key may be missing; an unknown key is refused.
struct Preferences {
    bool enabled = false;
    std::uint16_t port = 2237;
    std::string multicast;  // empty: loopback only

    static Preferences read(json::Input& in);
    void write(json::Writer& w) const;
    friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The listener's live state: every key written each time, absent values as null.
struct Status {
    bool listening = false;
    std::optional<std::string> client;
    std::optional<std::string> version;
    std::optional<std::int64_t> heard_at;
    std::uint32_t logged = 0;
    std::uint32_t duplicates = 0;
    std::optional<std::string> last;
    std::optional<std::string> error;
    // Records sent as logged that were not imported, and why the last one was
    // not: the reader's reason as it gave it (the page words the known ones in
    // its own language), and the record's call when it had one.
    std::uint32_t skipped = 0;
    std::optional<std::string> skipped_reason{};
    // Type 5 (QSO logged) heard and no logged ADIF since the start: the
    // sender's setting for the logged-ADIF message is off.
    bool only_qso_logged = false;
    std::optional<std::string> skipped_call{};
    // Contacts stored with bytes that were not UTF-8 shown as U+FFFD.
    std::uint32_t replaced = 0;

    void write(json::Writer& w) const;
    friend bool operator==(const Status&, const Status&) = default;
};

// ---- datagrams ------------------------------------------------------------------------

struct Heartbeat {
    std::string id;
    std::string version;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct LoggedAdif {
    std::string id;
    std::string adif;
    friend bool operator==(const LoggedAdif&, const LoggedAdif&) = default;
};
// Type 5: the same contact as a logged ADIF, in fields the import does not read.
struct QsoLogged {
    std::string id;
    friend bool operator==(const QsoLogged&, const QsoLogged&) = default;
};
struct Other {
    std::string id;
    friend bool operator==(const Other&, const Other&) = default;
};
using Datagram = std::variant<Heartbeat, LoggedAdif, QsoLogged, Other>;

// A cursor over the unread bytes of one datagram (big-endian, QDataStream).
class Reader {
public:
    explicit Reader(std::string_view bytes) noexcept : rest_(bytes) {}
    std::uint32_t u32();
    // A 4-byte length and that many bytes of UTF-8 (ill-formed bytes become
    // U+FFFD); the length 0xFFFFFFFF is an empty text.
    std::string text();
    // The same, its bytes as sent: the logged ADIF, whose field lengths count
    // characters, so its ill-formed parts are replaced by the import as the
    // ADIF reader counts them.
    std::string raw_text();
    std::size_t left() const noexcept { return rest_.size(); }

private:
    std::string_view rest_;
};

// Throws kelvorn::Error ("truncated WSJT-X message", "not a WSJT-X message").
Datagram decode(std::string_view bytes);

// An id or version as the status keeps it: controls (C0, DEL, C1) as U+FFFD,
// cut to NAME_BYTES on a character boundary.
std::string shown(std::string_view text);

// The bound socket, with its 500 ms receive limit applied by the listener.
net::Socket bind(const Preferences& preferences);

// ---- import ---------------------------------------------------------------------------

// What one ADIF text gave.
struct Logged {
    std::vector<std::string> added;  // "call · band · mode" per contact created
    std::uint32_t duplicates = 0;
    // Records the reader could not turn into contacts, and the last one's
    // reason and call.
    std::uint32_t skipped = 0;
    std::optional<std::string> skipped_reason{};
    std::optional<std::string> skipped_call{};
    // Contacts created whose texts had bytes that were not UTF-8, each
    // ill-formed part stored as U+FFFD.
    std::uint32_t replaced = 0;
    friend bool operator==(const Logged&, const Logged&) = default;
};

// The duplicate keys of the log's current contacts, kept between the imports
// of one listener and brought up to date from the views changed since; a new
// views version (a rebuild) reloads it whole.
class DuplicateIndex {
public:
    // Brings the index up to `store`'s committed state.
    void refresh(store::Store& store);
    bool contains(std::string_view key) const;
    std::size_t size() const noexcept { return ids_.size(); }
    // How many full loads it has made.
    std::size_t loads() const noexcept { return loads_; }

private:
    // One distinct key: its bytes in `keys_`, and how many contacts hold it.
    struct Entry {
        std::size_t offset = 0;
        std::uint32_t length = 0;
        std::uint32_t count = 0;
        std::uint64_t hash = 0;
    };
    static constexpr std::uint32_t NONE = UINT32_MAX;

    std::string_view key_of(const Entry& e) const noexcept { return std::string_view(keys_).substr(e.offset, e.length); }
    std::uint32_t find(std::string_view key, std::uint64_t hash) const noexcept;
    std::uint32_t intern(std::string_view key);
    void place(std::uint32_t entry);
    void add(const base::Uuid& id, std::string_view key);
    void drop(const base::Uuid& id);
    void clear();
    void compact();

    // A large log's keys take little room: end to end in one buffer, found
    // through an open-addressing table, each contact naming its key's entry.
    std::string keys_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // entry numbers, NONE where empty
    std::unordered_map<base::Uuid, std::uint32_t> ids_;
    std::size_t unused_ = 0;  // entries no contact holds any more
    std::optional<base::Uuid> version_;
    std::int64_t cursor_ = 0;
    bool loaded_ = false;
    std::size_t loads_ = 0;
};

// Writes every contact of the text into the log, completed from the
// operating context; duplicates are counted, not written. A text that is not
// UTF-8 is read with each ill-formed part as U+FFFD (one character, as the
// field lengths count it): a contact is never lost for one byte the sender
// wrote in a code page, and those stored so are counted. With an index the
// log's keys come from it (refreshed first), else from every view.
Logged log_adif(store::Store& store, std::string_view adif, DuplicateIndex* index = nullptr);

// The listener's import. Opening a store reads the schema and prepares its
// statements, which costs about as much as logging the contact, so the store
// is opened for the first datagram and kept, and its page cache given back
// after each. A failure of any kind closes it: the next datagram opens the
// logbook afresh. The signing key is still read at each contact, so a locked
// keyring fails only the contacts that meet it. One thread at a time.
class Importer {
public:
    using Open = std::function<store::Store()>;
    explicit Importer(Open open);
    Importer(const Importer&) = delete;
    Importer& operator=(const Importer&) = delete;
    ~Importer();

    Logged operator()(std::string_view adif);
    // Whether a store is kept open now.
    bool holds_store() const noexcept { return store_ != nullptr; }

private:
    Open open_;
    std::unique_ptr<store::Store> store_;
    DuplicateIndex index_;
};

// "call · band · mode" (the submode in place of the mode when it has one),
// empty parts left out with their separator.
std::string description(std::string_view call, std::string_view band, std::string_view mode,
                        std::string_view submode);

// ---- listener -------------------------------------------------------------------------

class Listener {
public:
    using Import = std::function<Logged(const std::string& adif)>;
    using Changed = std::function<void()>;
    // Waits `pause` on the listener's thread; false when the stop came first.
    using Pause = std::function<bool(std::chrono::milliseconds pause, const std::stop_token& stop)>;

    // Binds (failing with the port or group message), marks the status
    // listening with everything else empty, and starts the thread. `pause`
    // (real time in 100 ms slices when none) spaces the tries of a busy import.
    static Listener start(const Preferences& preferences, base::Held<Status> status, Import import, Changed changed,
                          std::shared_ptr<base::Clock> clock = nullptr, Pause pause = nullptr);

    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Sets the stop flag and waits: within one receive (500 ms) plus an import under way.
    void stop() noexcept;
    void release() noexcept;
    bool on_own_thread() const noexcept;

private:
    explicit Listener(std::jthread thread) noexcept : thread_(std::move(thread)) {}
    std::jthread thread_;
};

}  // namespace kelvorn::wsjtx
