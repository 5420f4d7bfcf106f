#pragma once
// The gate between the web view and the logbooks. The page is not trusted with
// the file system and may show a logbook that is no longer the active one, so
// every logbook command passes three things here:
// - the workspace lock: logbook commands hold it for reading while they run;
//   switching, adding or deleting a logbook holds it for writing;
// - the logbook check: a command names the logbook its page was loaded for and
//   is refused once another one has become active;
// - the selection tokens: the page never names a path the back end would trust.
//   A native dialog chooses it, the page gets an opaque token, and the gate puts
//   the chosen path back in place of the token when a request carries it.
//
// The workspace lock is reader-preferring (std::shared_mutex on glibc): a switch
// waiting behind an open dialog must not hold up every other command, which it
// would with a writer-preferring lock.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/time.hpp"
#include "json/value.hpp"

namespace kelvorn::webview {

// The stored value is the number; the name is what the page calls the kind.
enum class SelectionKind : std::uint8_t {
    adif = 0,
    recovery = 1,
    backup_folder = 2,
    backup_search = 3,
    backup_file = 4,
    tqsl = 5,
    hamlib = 6,
};

std::string_view kind_name(SelectionKind kind) noexcept;

// One chosen path.
struct Selection {
    std::string path;     // the file system's raw bytes, not necessarily UTF-8
    std::string logbook;  // the logbook whose page asked for the dialog
    SelectionKind kind = SelectionKind::adif;
    std::int64_t created_millis = 0;  // monotonic
};

// What the gate needs of the open logbooks: the id of the active one. Failing
// (no logbook open) is the caller's error and passes through.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::string active_id() = 0;
};

// A token is valid while fewer than this many whole seconds have passed.
inline constexpr std::int64_t TOKEN_LIFETIME_SECONDS = 3600;
// At most this many tokens are kept; the oldest goes first.
inline constexpr std::size_t TOKEN_LIMIT = 512;

// The text of the gate's refusal of a token.
std::string choose_again();
// The text of the gate's refusal of a file-writing request carrying a path.
std::string saving_requires_dialog();

using ReadLease = std::shared_lock<std::shared_mutex>;
using WriteLease = std::unique_lock<std::shared_mutex>;

class Webview {
public:
    explicit Webview(base::Clock& clock);
    Webview();  // on the system clock

    Webview(const Webview&) = delete;
    Webview& operator=(const Webview&) = delete;

    // The given id must be the active one, byte for byte.
    void check(Workspace& workspace, std::string_view logbook) const;

    // A held read lease of the workspace, after the check. Waits while a
    // workspace change holds the lock.
    ReadLease lease(Workspace& workspace, std::string_view logbook);

    // A held write lease, after the check; every token has then been removed.
    // A change that fails later has removed them too.
    WriteLease change(Workspace& workspace, std::string_view logbook);

    // Registers a fresh token for `path` and answers {"path", "selection"}: the
    // path as text (invalid UTF-8 replaced by U+FFFD) and the token. Expired
    // tokens are swept first; at the limit the oldest is evicted.
    json::Value selected(std::string_view logbook, SelectionKind kind, std::string path);

    // The selection of a token that belongs to this logbook, is of this kind and
    // is still valid; otherwise the choose-again error. Nothing is removed and the
    // token stays usable.
    Selection resolve(std::string_view logbook, SelectionKind kind, std::string_view token) const;

    // Resolves the token held in `field` and puts the selection's path (as text)
    // in its place.
    void authorize(std::string_view logbook, SelectionKind kind, std::string& field) const;

    // Gives every element of a find_backups answer that has a text "file" a
    // token of kind backup_file in its member "selection". A failure leaves the
    // tokens made for earlier elements.
    void complete_found(std::string_view logbook, json::Value& answer);

    // The number of tokens held, expired ones included.
    std::size_t size() const;

private:
    struct Entry {
        Selection selection;
        std::uint64_t order;  // insertion order, for ties in eviction
    };

    base::Clock& clock_;
    std::shared_mutex workspace_;
    mutable std::mutex selections_mutex_;
    std::unordered_map<std::string, Entry> selections_;
    std::uint64_t next_order_ = 0;

    bool valid(const Entry& entry, std::int64_t now) const noexcept;
};

// The path as text for the page: invalid UTF-8 sequences replaced by U+FFFD.
std::string path_text(std::string_view bytes);

// How the gate treats a field of a request before the facade runs it.
enum class Screening : std::uint8_t {
    token,             // must hold a token of the kind; replaced by its path
    optional_token,    // as token when present (not null); absent passes
    token_unless_empty,  // as token unless the text is empty
    refused_if_present,  // the request is refused when the field is present
    refused,           // the request is always refused
};

// One screened field of a request command (field empty for whole-command rules).
struct ScreenedField {
    std::string_view command;
    std::string_view field;
    Screening screening;
    SelectionKind kind;
};

// The fields the gate screens, in the order they are screened (restore_recovery
// checks path before backup). The facade's request runner applies them through
// `authorize` and `saving_requires_dialog`; every request field that names a
// path must be here or on the reasoned list of the screening test.
std::span<const ScreenedField> screened_fields() noexcept;

// Applies the screening to a request in its JSON object form ("command" and the
// fields), before the strict request reader reads the result: tokens are
// replaced by their paths, file-writing requests with a path are refused with
// `saving_requires_dialog`. A request whose fields have the wrong JSON types is
// left to the reader to refuse. Call with the lease held.
void screen(Webview& gate, std::string_view logbook, json::Value& request);

}  // namespace kelvorn::webview
