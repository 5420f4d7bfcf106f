/*
 * Stands between a page's requests and the file system: the page holds a random token for each
 * path picked, and gets the path put into its request only by handing that token back. selected
 * stores a path and gives out its token; screen looks a command up in the table ALL and either
 * refuses it or has authorize replace the token. Tokens are bound to a logbook and a kind, and
 * they expire. Separately, lease and change lock the workspace for a caller after confirming that
 * its logbook is still the active one; change also drops the tokens given out so far.
 * selections_mutex_ guards the stored selections.
 */
#include "webview/webview.hpp"

#include <array>
#include <limits>

#include "base/uuid.hpp"
#include "i18n/i18n.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::webview {

std::string_view kind_name(SelectionKind kind) noexcept {
    switch (kind) {
        case SelectionKind::adif: return "adif";
        case SelectionKind::recovery: return "recovery";
        case SelectionKind::backup_folder: return "backup_folder";
        case SelectionKind::backup_search: return "backup_search";
        case SelectionKind::backup_file: return "backup_file";
        case SelectionKind::tqsl: return "tqsl";
        case SelectionKind::hamlib: return "hamlib";
    }
    // Reached only by a value that matches none of the cases. Without a default label, compilers
    // can warn when a new enumerator is not handled above.
    return "";
}

std::string choose_again() {
    return i18n::text("Wybierz plik lub folder ponownie w oknie systemowym.",
                      "Choose the file or folder again in the system dialog.");
}

std::string saving_requires_dialog() {
    return i18n::text("Zapis pliku wymaga systemowego okna wyboru.",
                      "Saving a file requires the system dialog.");
}

// A Linux path is a run of bytes that need not be UTF-8, while JSON text must be. Each ill-formed
// part becomes one U+FFFD: the four bytes "caf\xE9" turn into six.
std::string path_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        if (unicode::next_character(bytes, pos))
            out.append(bytes.substr(start, pos - start));
        else
            out.append("\xEF\xBF\xBD");
    }
    return out;
}

namespace {
// Made on first use and alive until the program ends, so it outlasts an ordinary Webview built
// without a clock of its own.
base::SystemClock& system_clock() {
    static base::SystemClock clock;
    return clock;
}
}  // namespace

Webview::Webview(base::Clock& clock) : clock_(clock) {}
Webview::Webview() : clock_(system_clock()) {}

void Webview::check(Workspace& workspace, std::string_view logbook) const {
    if (workspace.active_id() != logbook)
        throw Error(i18n::text("dziennik zmienił się; otwórz widok ponownie",
                               "logbook changed; reopen this view"));
}

ReadLease Webview::lease(Workspace& workspace, std::string_view logbook) {
    // The lock comes before the check: an id compared earlier could be out of date by the time the
    // lock is granted.
    ReadLease held(workspace_);
    check(workspace, logbook);  // an exception releases the lock on its way out
    return held;
}

WriteLease Webview::change(Workspace& workspace, std::string_view logbook) {
    WriteLease held(workspace_);
    check(workspace, logbook);
    // Reached only after the check has passed, so a refused change leaves the tokens usable. This
    // mutex is taken while the workspace lock is held; code that needs both must keep that order.
    // It is released on return, while the lease goes on to the caller.
    std::lock_guard guard(selections_mutex_);
    selections_.clear();
    return held;
}

bool Webview::valid(const Entry& entry, std::int64_t now) const noexcept {
    // Age in whole seconds on the monotonic clock: 3599.999 s is still 3599.
    return (now - entry.selection.created_millis) / 1000 < TOKEN_LIFETIME_SECONDS;
}

json::Value Webview::selected(std::string_view logbook, SelectionKind kind, std::string path) {
    // Made before path is moved into the entry below. The entry keeps the original bytes; the page
    // sees only this readable form.
    std::string shown = path_text(path);
    std::string token = base::Uuid::v4().to_string();
    std::lock_guard guard(selections_mutex_);
    std::int64_t now = clock_.monotonic_millis();
    // Expired entries go first, so that a live token is pushed out only when the store is full of
    // live ones.
    std::erase_if(selections_, [&](const auto& item) { return !valid(item.second, now); });
    if (selections_.size() >= TOKEN_LIMIT) {
        auto oldest = selections_.begin();
        for (auto it = selections_.begin(); it != selections_.end(); ++it) {
            const auto& a = it->second;
            const auto& b = oldest->second;
            // Several paths can be stored within one millisecond, as complete_found does in its
            // loop; the running order number then decides. Of two entries with equal times and
            // orders 7 and 8, 7 goes.
            if (a.selection.created_millis < b.selection.created_millis ||
                (a.selection.created_millis == b.selection.created_millis && a.order < b.order))
                oldest = it;
        }
        selections_.erase(oldest);
    }
    selections_.emplace(token, Entry{Selection{std::move(path), std::string(logbook), kind, now},
                                     next_order_++});
    json::Value answer = json::Value::object();
    answer.set("path", json::Value(std::move(shown)));
    answer.set("selection", json::Value(std::move(token)));
    return answer;
}

Selection Webview::resolve(std::string_view logbook, SelectionKind kind,
                           std::string_view token) const {
    std::lock_guard guard(selections_mutex_);
    auto it = selections_.find(std::string(token));
    // An unknown token, another logbook, another kind and an expired token all give the same
    // message. A match is not used up: the token works again until it expires, is pushed out or is
    // cleared by change.
    if (it == selections_.end() || it->second.selection.logbook != logbook ||
        it->second.selection.kind != kind || !valid(it->second, clock_.monotonic_millis()))
        throw Error(choose_again());
    // Returned as a copy, since the entry may be erased as soon as the mutex is released.
    return it->second.selection;
}

// field is both input and output: it comes in as the token and leaves as the path's text. When
// resolve throws, it is left as it was.
void Webview::authorize(std::string_view logbook, SelectionKind kind, std::string& field) const {
    Selection selection = resolve(logbook, kind, field);
    field = path_text(selection.path);
}

// Gives each found file a token of its own, which restore_recovery can later take as its "backup".
// Elements without a text "file" are passed over. Each token counts towards TOKEN_LIMIT like one
// from a dialog.
void Webview::complete_found(std::string_view logbook, json::Value& answer) {
    if (!answer.is_array()) return;
    for (auto& element : answer.as_array()) {
        if (!element.is_object()) continue;
        const json::Value* file = element.find("file");
        if (!file || !file->is_string()) continue;
        json::Value made = selected(logbook, SelectionKind::backup_file, file->as_string());
        element.set("selection", *made.find("selection"));
    }
}

// Includes expired entries, which stay until the next call of selected removes them.
std::size_t Webview::size() const {
    std::lock_guard guard(selections_mutex_);
    return selections_.size();
}

namespace {
// A command may have several rows, one per field, as restore_recovery has. In the rows marked
// refused, the empty field and the kind are only fillers, for screen throws before reading them.
// Keep the 14 in step with the rows: a larger number would still compile and add blank rows at the
// end.
constexpr std::array<ScreenedField, 14> ALL{{
    {"import_adif", "path", Screening::token, SelectionKind::adif},
    {"inspect_recovery", "path", Screening::token, SelectionKind::recovery},
    {"restore_recovery", "path", Screening::token, SelectionKind::recovery},
    {"restore_recovery", "backup", Screening::optional_token, SelectionKind::backup_file},
    {"set_backup_folder", "folder", Screening::optional_token, SelectionKind::backup_folder},
    {"find_backups", "folder", Screening::token, SelectionKind::backup_search},
    {"set_tqsl", "path", Screening::token_unless_empty, SelectionKind::tqsl},
    {"hamlib_folder", "program", Screening::optional_token, SelectionKind::hamlib},
    {"cabrillo", "path", Screening::refused_if_present, SelectionKind::adif},
    {"export_qsl", "", Screening::refused, SelectionKind::adif},
    {"export_qsl_folder", "", Screening::refused, SelectionKind::adif},
    {"publish_export", "", Screening::refused, SelectionKind::adif},
    {"export_adif", "", Screening::refused, SelectionKind::adif},
    {"export_recovery", "", Screening::refused, SelectionKind::adif},
}};

// The member of an object by name, the last one of that name (a command
// argument is read last-wins after normalising).
json::Value* member(json::Value& object, std::string_view key) {
    // Points into the object itself, so that authorize can overwrite the value in place; null when
    // no member has the name.
    json::Value* found = nullptr;
    for (auto& m : object.as_object())
        if (m.key == key) found = &m.value;
    return found;
}
}  // namespace

std::span<const ScreenedField> screened_fields() noexcept { return ALL; }

// Changes request in place and goes through all rows, not just the first match. A command with no
// row passes unchanged. If a later row throws, fields of earlier rows may already hold paths, so
// the request should be dropped.
void screen(Webview& gate, std::string_view logbook, json::Value& request) {
    if (!request.is_object()) return;
    const json::Value* command = request.find("command");
    if (!command || !command->is_string()) return;
    const std::string& name = command->as_string();
    for (const auto& row : ALL) {
        if (row.command != name) continue;
        if (row.screening == Screening::refused) throw Error(saving_requires_dialog());
        json::Value* field = member(request, row.field);
        // An explicit null counts as absent, just like a missing member.
        bool present = field && !field->is_null();
        switch (row.screening) {
            case Screening::refused_if_present:
                if (present) throw Error(saving_requires_dialog());
                break;
            case Screening::optional_token:
                // Leaves only the switch; the loop goes on to the next row. A field that is
                // present is handled as a required token from here on.
                if (!present) break;
                [[fallthrough]];
            case Screening::token:
            case Screening::token_unless_empty:
                // A missing or non-text field is the request reader's refusal.
                if (!field || !field->is_string()) break;
                // An empty text stays in the request as it is; looked up as a token, it would be
                // refused.
                if (row.screening == Screening::token_unless_empty && field->as_string().empty())
                    break;
                gate.authorize(logbook, row.kind, field->as_string());
                break;
            case Screening::refused: break;
        }
    }
}

}  // namespace kelvorn::webview
