#pragma once
// The page reaches the back end only through the named commands of one table.
// Each row gives the command's argument keys and types in reading order, where
// its body runs, the gate it passes, the text it answers when its body fails
// abnormally, and the body. The frame around every row:
// - dispatch by exact name; an unknown name is refused;
// - the arguments are read in column order, and the first one missing or of
//   the wrong JSON type answers the argument error before any lock or dialog;
//   keys the row does not read are ignored;
// - rows whose part of the system is not built yet fail at once after that;
// - the gate (read lease or workspace change) is taken on the worker, and the
//   body may give it back early;
// - a kelvorn::Error answers its outermost message, any other exception the
//   row's interrupted text (or "command {name} failed").
// Nothing here logs an argument: save_recovery and restore_recovery carry
// passphrases, and the copies the frame made are wiped once read.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "shell/backend.hpp"
#include "shell/dialogs.hpp"
#include "shell/hold.hpp"
#include "shell/links.hpp"
#include "shell/pool.hpp"
#include "webview/webview.hpp"

namespace kelvorn::desktop {

enum class ArgType : std::uint8_t {
    text,          // a JSON string
    boolean,       // true or false
    object,        // a JSON object
    array,         // a JSON array
    any,           // any JSON value, passed on unchanged
    optional_u64,  // a non-negative integer, null or absent
    optional_text, // a JSON string, null or absent
};

// A column's own strict reader over the argument's value (a request, a form):
// it runs in column order with the type checks, before any gate, and its
// refusal is the argument error. What it read is kept for the body.
using ArgReader = std::any (*)(const json::Value& value);

struct Arg {
    std::string_view key;
    ArgType type;
    ArgReader reader = nullptr;
};

enum class Runs : std::uint8_t { main_thread, worker, runtime };
enum class Gate : std::uint8_t { none, lease, change };

// A command's answer: the JSON value of a result, or of an error (a string for
// every command but desktop_request, whose log_entry errors are objects).
struct Reply {
    bool ok = true;
    std::string json;  // the value form's text
    // A raw byte answer (basemap): the page receives it as an ArrayBuffer, made
    // on the main thread inside the envelope; `json` is then unused.
    std::optional<std::string> bytes;
};

// The error value of a body that shapes its own errors.
struct ErrorValue {
    json::Value value;
};

class Shell;
class Call;
using Body = json::Value (*)(Call&);

struct CommandRow {
    CommandRow(std::string_view name_, std::vector<Arg> args_, Runs runs_, Gate gate_,
               std::string_view interrupted_pl_, std::string_view interrupted_en_, Body body_,
               std::string_view pending_ = {}, bool needs_logbooks_ = false, bool dialog_ = false)
        : name(name_), args(std::move(args_)), runs(runs_), gate(gate_),
          interrupted_pl(interrupted_pl_), interrupted_en(interrupted_en_), body(body_),
          pending(pending_), needs_logbooks(needs_logbooks_), dialog(dialog_) {}

    std::string_view name;
    std::vector<Arg> args;
    Runs runs;
    Gate gate;
    // The text answered when the body fails abnormally, Polish then English;
    // empty for "command {name} failed".
    std::string_view interrupted_pl, interrupted_en;
    Body body;
    // The part of the system the row waits for; empty when it is built. Rows
    // with one read their arguments and then answer "{name} is not available
    // yet ({capability})".
    std::string_view pending;
    // The row works on the logbooks (gate, facade or list).
    bool needs_logbooks = false;
    // The row may show a dialog: it runs in the pool's dialog share.
    bool dialog = false;
};

// The 34 rows in registration order.
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

// "invalid args `{key}` for command `{command}`: {reason}".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// The arguments of one call, read by the row's columns.
class Call {
public:
    Call(Shell& shell, const CommandRow& row, json::Value args);
    ~Call();

    Shell& shell;
    const CommandRow& row;

    // The argument's value, or null when it was not given.
    const json::Value* find(std::string_view key) const;
    const std::string& text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    const json::Value& value(std::string_view key) const;
    // Moves the argument out of the call (null when absent), for a body that
    // consumes it; the call's own wipe no longer reaches it.
    json::Value take(std::string_view key);
    std::optional<std::uint64_t> u64(std::string_view key) const;
    const std::string& logbook() const { return text("logbook"); }

    // The request read from the argument `request` when the row has one.
    const Request* request() const { return request_ ? &*request_ : nullptr; }
    void set_request(Request r) { request_ = std::move(r); }

    // What a column's own reader gave; asking for another type is a
    // programming error (std::bad_any_cast, answered as the row's failure).
    template <class T>
    T& read(std::string_view key) {
        for (auto& [k, v] : readings_)
            if (k == key) return std::any_cast<T&>(v);
        throw std::bad_any_cast();
    }
    void set_read(std::string_view key, std::any value) { readings_.emplace_back(key, std::move(value)); }

    // The gate the frame took; the body may end it early.
    void release_gate();
    void hold(webview::ReadLease lease) { read_ = std::move(lease); }
    void hold(webview::WriteLease lease) { write_ = std::move(lease); }

    // A body that answers raw bytes sets them here; its JSON result is dropped.
    void answer_bytes(std::string bytes) { bytes_ = std::move(bytes); }
    std::optional<std::string> take_bytes() { return std::exchange(bytes_, std::nullopt); }

private:
    std::optional<std::string> bytes_;
    json::Value args_;
    std::vector<std::pair<std::string_view, std::any>> readings_;
    std::optional<Request> request_;
    webview::ReadLease read_;
    webview::WriteLease write_;
};

class Shell {
public:
    Shell(std::shared_ptr<Backend> backend, webview::Webview& gate, Dialogs& dialogs,
          Opener opener, WorkerPool& pool);

    // Runs the command `name` with its argument text (a JSON object). `respond`
    // is called exactly once: at once for refusals and main-thread commands,
    // else on the worker that ran the body.
    void dispatch(std::string_view name, std::string args_text, std::function<void(Reply)> respond);

    Backend& backend() { return *backend_; }
    webview::Webview& gate() { return gate_; }
    Dialogs& dialogs() { return dialogs_; }
    const Opener& opener() const { return opener_; }

    // The window suite's hold (see hold.hpp): calls of the held command wait
    // on their worker after taking their gate. Commands that run on the main
    // thread are never held.
    void hold_for_tests(CommandHold* hold) { hold_ = hold; }

    // The window hears the page's language from set_language, so that its web
    // view writes dates and times as the page does. Main thread only.
    void on_language(std::function<void(bool english)> hook) { language_ = std::move(hook); }
    void language_chosen(bool english) const {
        if (language_) language_(english);
    }
    // The page's answer to the question asked before closing during a long
    // write: the window closes through its close sequence. Main thread only.
    void on_close(std::function<void()> hook) { close_ = std::move(hook); }
    void close_chosen() const {
        if (close_) close_();
    }

private:
    std::shared_ptr<Backend> backend_;
    webview::Webview& gate_;
    Dialogs& dialogs_;
    Opener opener_;
    WorkerPool& pool_;
    // Commands that wait on the network (Runs::runtime) run here, a few at a
    // time with a queue beyond, so a stalled host never holds the pool above.
    std::unique_ptr<WorkerPool> runtime_;
    CommandHold* hold_ = nullptr;
    std::function<void(bool)> language_;
    std::function<void()> close_;

    Reply run(Call& call);
};

// The result as the page receives it; a value that cannot be written (text
// that is not UTF-8) becomes an error answer instead of throwing.
Reply answer_of(const json::Value& value, bool ok);

// The logbook's backup folder when one is chosen and exists as a directory.
std::optional<std::filesystem::path> backup_folder(Backend& backend, Facade& facade);
// Where the recovery kit's save dialog starts: the home folder, unless it lies in the backup
// folder. A kit kept with the backups is lost, or found, together with them.
std::optional<std::filesystem::path> kit_folder(Backend& backend, Facade& facade);

// The default name of a recovery kit from the logbook's ADIF file name.
std::string recovery_kit_name(Backend& backend, Facade& facade);
// The name adif_file_name answers with every ".adi" ending removed and `suffix`
// appended; `fallback` when the request fails or answers no text.
std::string adif_stem_name(Backend& backend, Facade& facade, std::string_view suffix, std::string_view fallback);

// The name a signed program is offered under: its rule pack's id with one "-"
// per character that is not an ASCII letter or digit, then ".signed.json".
std::string program_file_name(std::string_view id);

// Overwrites the text across its capacity, then leaves it empty (json::wipe;
// a tree is wiped with json::wipe itself).
void wipe(std::string& text);

}  // namespace kelvorn::desktop
