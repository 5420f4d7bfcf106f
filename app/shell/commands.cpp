/*
 * Carries out the commands the page sends: a table row describes each command, and a common frame
 * checks, schedules and runs it. dispatch finds the row, parses and checks the arguments and then
 * runs the call at once or queues it on one of two pools. run takes the gate the row asks for,
 * calls the body and turns its result or exception into a Reply. Bodies that reach a logbook
 * mostly build a request object, pass it through the backend's strict reader and execute it on the
 * facade. The Call carries the arguments, the values read from them and the held gate through
 * these steps, and wipes the arguments at its end.
 */
#include "shell/commands.hpp"

#include <string.h>

#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "base/error.hpp"
#include "basemap/basemap.hpp"
#include "field/request.hpp"
#include "heard/heard.hpp"
#include "http/http.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "lookup/http.hpp"
#include "lookup/lookup.hpp"
#include "programs/files.hpp"
#include "spotting/spotting.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

// For key "ids" of save_adif the text starts "invalid args `ids` for command `save_adif`: " and
// the reason follows.
std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

void wipe(std::string& text) { json::wipe(text); }

Reply answer_of(const json::Value& value, bool ok) {
    // Text from outside (a file name, a radio) may not be UTF-8; the page could
    // not read such an answer, so it becomes an error answer instead.
    try {
        std::string text = json::to_text(value);
        if (base::valid_utf8(text)) return {ok, std::move(text), std::nullopt};
    } catch (const std::exception&) {
    }
    // The ok passed in is dropped: a command that succeeded still answers false here, whether its
    // value could not be written as JSON or came out as invalid UTF-8.
    return {false,
            json::to_text(json::Value(
                i18n::text("Odpowiedź zawiera tekst, który nie jest poprawnym UTF-8.",
                           "The answer holds text that is not valid UTF-8."))),
            std::nullopt};
}

// ---------------------------------------------------------------- arguments

namespace {

std::string_view type_name(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::null: return "null";
        case json::Kind::boolean: return "boolean";
        case json::Kind::integer: return "integer";
        case json::Kind::floating: return "floating point";
        case json::Kind::string: return "string";
        case json::Kind::array: return "sequence";
        case json::Kind::object: return "map";
        case json::Kind::written: return "value";
    }
    return "value";
}

// The optional types need no "or null" in their wording: fits accepts null for them, so a value
// that reaches this message was present and of the wrong type.
std::string_view expected(ArgType type) {
    switch (type) {
        case ArgType::text: return "a string";
        case ArgType::boolean: return "a boolean";
        case ArgType::object: return "a map";
        case ArgType::array: return "a sequence";
        case ArgType::any: return "any value";
        case ArgType::optional_u64: return "a non-negative integer";
        case ArgType::optional_text: return "a string";
    }
    return "";
}

// Null counts as absent for the two optional types and also passes as any, so a body with such an
// argument must cope with null. For text, boolean, object and array a null is refused.
bool fits(const json::Value& v, ArgType type) {
    switch (type) {
        case ArgType::text: return v.is_string();
        case ArgType::boolean: return v.is_bool();
        case ArgType::object: return v.is_object();
        case ArgType::array: return v.is_array();
        case ArgType::any: return true;
        case ArgType::optional_u64: return v.is_null() || v.is_u64();
        case ArgType::optional_text: return v.is_null() || v.is_string();
    }
    return false;
}

// The first argument the row cannot take, as its error text. Columns with a
// reader of their own are read here, in column order.
std::optional<std::string> argument_problem(const CommandRow& row, Call& call) {
    for (const auto& arg : row.args) {
        const json::Value* v = call.find(arg.key);
        if (!v) {
            // An absent optional argument is no problem; the body later sees it as null through
            // Call::value, just as if null had been sent.
            if (arg.type == ArgType::optional_u64 || arg.type == ArgType::optional_text) continue;
            return argument_error(row.name, arg.key,
                                  fmt::format("command {} missing required key {}", row.name,
                                              arg.key));
        }
        // A number sent for save_adif's title, say 5, gives "invalid type: integer, expected a
        // string" as the reason.
        if (!fits(*v, arg.type))
            return argument_error(row.name, arg.key,
                                  fmt::format("invalid type: {}, expected {}", type_name(*v),
                                              expected(arg.type)));
        if (!arg.reader) continue;
        try {
            // The reader's result is kept under the argument's key, and the body fetches it with
            // call.read under the same key and type. Reading here means a malformed value is
            // refused before the call is queued or a gate is taken.
            call.set_read(arg.key, arg.reader(*v));
        } catch (const Error& e) {
            return argument_error(row.name, arg.key, e.message());
        }
    }
    return std::nullopt;
}

// Call::value returns a reference, so a missing argument needs a null that outlives the call.
const json::Value NULL_VALUE;

}  // namespace

Call::Call(Shell& s, const CommandRow& r, json::Value args)
    : shell(s), row(r), args_(std::move(args)) {}

// The arguments can hold a passphrase, as those of save_recovery do, so they are wiped however the
// call ended, also when a check in dispatch refused it.
Call::~Call() { wipe(args_); }

// The arguments are no object when their text could not be parsed; each key then counts as missing
// instead of the lookup failing.
const json::Value* Call::find(std::string_view key) const { return args_.is_object() ? args_.find(key) : nullptr; }
// For keys the row declares as text: argument_problem has then refused a missing value or another
// type before a body runs. boolean relies on the same check.
const std::string& Call::text(std::string_view key) const { return value(key).as_string(); }
bool Call::boolean(std::string_view key) const { return value(key).as_bool(); }
const json::Value& Call::value(std::string_view key) const {
    const json::Value* v = args_.is_object() ? args_.find(key) : nullptr;
    return v ? *v : NULL_VALUE;
}
// Moves the value out and leaves null in its place, so a secret does not stay behind in the
// arguments. The loop runs to the end, so of repeated keys the last one is taken. A later value()
// for the same key no longer finds what was sent.
json::Value Call::take(std::string_view key) {
    if (!args_.is_object()) return json::Value();
    json::Value* found = nullptr;
    for (json::Member& m : args_.as_object())
        if (m.key == key) found = &m.value;
    return found ? std::exchange(*found, json::Value()) : json::Value();
}

// Absent, null and other kinds of value give nullopt alike; a wrong type has already been refused
// for a row that declares optional_u64.
std::optional<std::uint64_t> Call::u64(std::string_view key) const {
    const json::Value& v = value(key);
    if (v.is_u64()) return v.as_u64();
    return std::nullopt;
}

// Can be called again once the gate is free: unlocking a lock that is not owned would throw, hence
// the tests. show_backup_folder relies on this, since it releases early and run releases once
// more.
void Call::release_gate() {
    if (read_.owns_lock()) read_.unlock();
    if (write_.owns_lock()) write_.unlock();
}

// ---------------------------------------------------------------- bodies

namespace {

json::Value request_object(std::string_view command) {
    json::Value o = json::Value::object();
    o.set("command", json::Value(command));
    return o;
}

std::string invalid_file_path() {
    return i18n::text("Nieprawidłowa ścieżka pliku.", "Invalid file path.");
}
std::string invalid_folder_path() {
    return i18n::text("Nieprawidłowa ścieżka katalogu.", "Invalid folder path.");
}

// What a row's command does with the chosen location beyond the common frame.
struct ChooseOptions {
    // The path is used here as bytes, never put into a request or a token as
    // text: one that is not UTF-8 is taken as it is.
    bool any_bytes = false;
    // The row's own text for a location that is no path (else the frame's
    // file or folder text).
    std::string not_a_path = {};
    // The row's own text for a path that is not UTF-8 (else as not_a_path).
    std::string not_utf8 = {};
};

// The dialog, then the chosen path: none when cancelled; the path text refused
// when the location is no path or, unless the row takes any bytes, its bytes
// are not UTF-8 (a token or request carrying a replaced text would name
// another file).
std::optional<std::string> choose(Call& call, const DialogRequest& request, ChooseOptions options = {}) {
    // Blocks this worker until the user answers or the dialogs are cancelled. A gate the row took
    // stays held for that whole time.
    DialogAnswer a = call.shell.dialogs().show(request);
    if (a.outcome == DialogAnswer::Outcome::cancelled) return std::nullopt;
    bool folder = request.kind == DialogKind::choose_folder;
    const std::string refused = !options.not_a_path.empty() ? options.not_a_path
                                : folder                     ? invalid_folder_path()
                                                             : invalid_file_path();
    if (a.outcome == DialogAnswer::Outcome::not_a_path) throw Error(refused);
    // The wording falls back in steps: the row's text for bad bytes, then its text for a location
    // that is no path, then the frame's file or folder text.
    if (!options.any_bytes && !base::valid_utf8(a.path))
        throw Error(options.not_utf8.empty() ? refused : options.not_utf8);
    return std::move(a.path);
}

// Null tells the page that the user cancelled. Otherwise the path goes to the gate with the
// logbook and the kind, and the page receives what the gate makes of it.
json::Value pick(Call& call, DialogRequest request, webview::SelectionKind kind) {
    auto path = choose(call, request);
    if (!path) return json::Value();
    return call.shell.gate().selected(call.logbook(), kind, std::move(*path));
}

// The dialog turns each entry into a pattern such as "*.adi", which does not cover upper case by
// itself, so both spellings are listed. A mixed one such as "Adi" is not.
Filter adif_filter() {
    return {"ADIF / Cabrillo", {"adi", "adif", "cbr", "log", "ADI", "ADIF", "CBR", "LOG"}};
}

Filter recovery_filter() {
    return {i18n::text("Pakiet odzyskiwania kelvorna", "kelvorn recovery kit"), {"json"}};
}

json::Value pick_adif(Call& call) {
    return pick(call, {DialogKind::open_file, {adif_filter()}, {}, {}}, webview::SelectionKind::adif);
}

// The dialog is the same, without a filter, for both values of hamlib; the flag decides which kind
// the gate is given for the path.
json::Value pick_tqsl(Call& call) {
    return pick(call, {DialogKind::open_file, {}, {}, {}},
                call.boolean("hamlib") ? webview::SelectionKind::hamlib
                                       : webview::SelectionKind::tqsl);
}

// restore tells a folder to search for backups from one to write them to. The user sees the same
// folder dialog either way, and the kind given to the gate carries the difference.
json::Value pick_backup_folder(Call& call) {
    return pick(call, {DialogKind::choose_folder, {}, {}, {}},
                call.boolean("restore") ? webview::SelectionKind::backup_search
                                        : webview::SelectionKind::backup_folder);
}

json::Value pick_recovery(Call& call) {
    return pick(call, {DialogKind::open_file, {recovery_filter()}, {}, {}},
                webview::SelectionKind::recovery);
}

json::Value save_recovery(Call& call) {
    Backend& backend = call.shell.backend();
    auto facade = backend.active();
    // Name and start folder are both found by running requests on the facade, before the dialog
    // opens. Neither can stop the save over an Error: the name has a fallback and the folder may
    // stay unset.
    DialogRequest request{DialogKind::save_file, {recovery_filter()},
                          recovery_kit_name(backend, *facade), kit_folder(backend, *facade)};
    auto path = choose(call, request);
    if (!path) return json::Value();
    json::Value object = request_object("export_recovery");
    object.set("path", json::Value(*path));
    // Moved, not copied, so the passphrase has one holder, and the reader consumes and wipes that.
    // After a cancel this line is not reached and the passphrase is wiped with the call's
    // arguments.
    object.set("passphrase", call.take("passphrase"));
    json::Value header = facade->execute(backend.read_request(std::move(object)));
    json::Value answer = json::Value::object();
    // The path was copied into the request above because the answer names it too; here the last
    // use may move it.
    answer.set("path", json::Value(std::move(*path)));
    answer.set("header", std::move(header));
    return answer;
}

// Checks the text as a program file, asks where, and writes it byte for byte,
// whole or not at all. Reaches no logbook.
json::Value save_program(Call& call) {
    // A reference into the call's arguments, which stays valid across the dialog because nothing
    // here takes the argument out.
    const std::string& text = call.text("text");
    std::string id;
    try {
        // Parsed before the dialog so that a text that is no valid program opens none. Of the
        // result just the id is used, for the file name; what gets written is the text as it was
        // sent.
        id = programs::parse(text, "").rules.id;
    } catch (const Error& e) {
        // The one refusal of the dialog commands shown with all its causes.
        throw Error(e.full_message());
    }
    const DialogRequest request{DialogKind::save_file,
                                {Filter{i18n::text("Program kelvorna", "kelvorn program"), {"json"}}},
                                program_file_name(id), {}};
    // The path goes straight to the file system and into no request, so a name that is not UTF-8
    // can be used as it is.
    auto path = choose(call, request, ChooseOptions{true});
    if (!path) return json::Value();
    try {
        base::write_file_atomic(*path, text);
    } catch (const Error& e) {
        // The system's reason alone, as the operating system words it.
        if (const std::optional<int> err = base::system_error_of(e)) throw Error(std::system_category().message(*err));
        // An error without a system code goes on unchanged, and run answers with its message.
        throw;
    }
    // The answer is text for the page, and answer_of would turn invalid UTF-8 into an error
    // although the file is written. Bad bytes are therefore replaced in the answer, not in the
    // file's name.
    return json::Value(base::lossy_utf8(*path));
}

// The name a preparing request suggests, or `fallback` when it fails or
// answers no text.
std::string suggested_name(Backend& backend, Facade& facade, const json::Value& object,
                           std::string_view fallback) {
    try {
        // The reader is inside the try as well, so a name request it refuses ends in the fallback
        // just like one that fails while running. The object is copied in, as the reader consumes
        // what it gets.
        json::Value name = facade.execute(backend.read_request(object));
        if (name.is_string()) return name.as_string();
    } catch (const Error&) {
    }
    return std::string(fallback);
}

json::Value save_adif(Call& call) {
    Backend& backend = call.shell.backend();
    // Taken once and kept: the suggested name and the export after the dialog come from the same
    // facade, however long the dialog stays open. The other save commands do the same.
    auto facade = backend.active();
    json::Value name = request_object("adif_file_name");
    const std::optional<std::uint64_t> count = call.u64("count");
    // The key is set in both cases: a count of 12 sends "count": 12, and without a count the
    // request carries null.
    name.set("count", count ? json::Value(*count) : json::Value());
    DialogRequest request{DialogKind::save_file, {{"ADIF", {"adi"}}},
                          suggested_name(backend, *facade, name, "kelvorn.adi"), {}};
    // The page names a filter in force in the dialog's title, so the save says
    // what it writes: a line of text, cut to a title's length.
    if (const json::Value& title = call.value("title"); title.is_string() && !title.as_string().empty())
        request.title = dialog_title_text(title.as_string());
    auto path = choose(call, request);
    if (!path) return json::Value();
    json::Value object = request_object("export_adif");
    object.set("path", json::Value(std::move(*path)));
    // The row checks that ids is an array and lets filter be anything, null included. The strict
    // reader judges their contents, and its refusal comes after the dialog.
    object.set("ids", call.value("ids"));
    object.set("filter", call.value("filter"));
    return facade->execute(backend.read_request(object));
}

Filter qsl_filter() { return {i18n::text("Potwierdzenia kelvorna", "kelvorn confirmations"), {"qsl"}}; }

// The name request runs first and offers its answer (any failure: the plain
// default); a cancelled dialog sends no export and so issues no claim.
json::Value save_qsl(Call& call) {
    Backend& backend = call.shell.backend();
    auto facade = backend.active();
    json::Value name = request_object("qsl_file_name");
    // The same ids go into the name request and into the export, so the suggestion is made for the
    // selection that is then written.
    name.set("ids", call.value("ids"));
    DialogRequest request{DialogKind::save_file, {qsl_filter()},
                          suggested_name(backend, *facade, name, "potwierdzenia.qsl"), {}};
    auto path = choose(call, request);
    if (!path) return json::Value();
    json::Value object = request_object("export_qsl");
    object.set("ids", call.value("ids"));
    object.set("path", json::Value(std::move(*path)));
    return facade->execute(backend.read_request(std::move(object)));
}

json::Value save_qsl_folder(Call& call) {
    Backend& backend = call.shell.backend();
    auto facade = backend.active();
    // A folder is chosen instead of a file, so there is no name to suggest and no request runs
    // before the dialog. The export gets it as "directory", not as "path".
    auto folder = choose(call, {DialogKind::choose_folder, {}, {}, {}});
    if (!folder) return json::Value();
    json::Value object = request_object("export_qsl_folder");
    object.set("ids", call.value("ids"));
    object.set("directory", json::Value(std::move(*folder)));
    return facade->execute(backend.read_request(std::move(object)));
}

// The preview runs first: its failure (a session without contacts) opens no
// dialog, and its answer names the file.
json::Value save_cabrillo(Call& call) {
    Backend& backend = call.shell.backend();
    auto facade = backend.active();
    json::Value object = request_object("cabrillo");
    object.set("contest", call.value("contest"));
    object.set("start", call.value("start"));
    object.set("options", call.value("options"));
    // A null path makes the first run the preview. The chosen path replaces it after the dialog
    // while contest, start and options stay as they were, so the file is made from the values that
    // were previewed.
    object.set("path", json::Value());
    // The reader consumes its argument, so it gets a copy here: the object is needed again for the
    // export.
    const json::Value preview = facade->execute(backend.read_request(object));
    // A preview without a textual file_name does not stop the save; the dialog then suggests
    // "kelvorn.cbr".
    const json::Value* file_name = preview.is_object() ? preview.find("file_name") : nullptr;
    DialogRequest request{DialogKind::save_file,
                          {{"Cabrillo", {"cbr", "log", "txt"}}},
                          file_name && file_name->is_string() ? file_name->as_string()
                                                               : std::string("kelvorn.cbr"),
                          {}};
    auto path = choose(call, request);
    if (!path) return json::Value();
    object.set("path", json::Value(std::move(*path)));
    return facade->execute(backend.read_request(object));
}

// Asks where the package goes, then publishes the prepared preview there
// through the facade's own request reader: the page can never send
// publish_export itself. The answer names the folder, never the manifest.
json::Value save_package(Call& call) {
    Backend& backend = call.shell.backend();
    auto facade = backend.active();
    // A save dialog is used for a folder because the user names a new one, and there is no filter
    // as no file type applies. If the facade suggests "log.adi", the dialog offers "log_paczka";
    // if it suggests nothing, "paczka".
    const DialogRequest request{DialogKind::save_file, {}, adif_stem_name(backend, *facade, "_paczka", "paczka"), {}};
    auto path = choose(call, request,
                       ChooseOptions{false, i18n::text("Nieprawidłowa ścieżka.", "Invalid path."),
                                     i18n::text("Zapis paczki został przerwany.", "Saving the package was interrupted.")});
    if (!path) return json::Value();
    json::Value object = request_object("publish_export");
    object.set("preview", call.value("preview"));
    object.set("directory", json::Value(*path));
    facade->execute(backend.read_request(std::move(object)));
    json::Value answer = json::Value::object();
    answer.set("directory", json::Value(std::move(*path)));
    return answer;
}

json::Value show_backup_folder(Call& call) {
    Backend& backend = call.shell.backend();
    auto facade = backend.active();
    auto folder = backup_folder(backend, *facade);
    // The folder is a plain value by now and nothing below needs the logbook, so the opener runs
    // without holding up a change of logbooks. The release must stay after backup_folder, which
    // still executes on the facade.
    call.release_gate();
    if (!folder)
        throw Error(i18n::text("Folder kopii jest niedostępny.", "The backup folder is not available."));
    call.shell.opener()(webview::path_text(folder->string()));
    return json::Value();
}

// desktop_request shapes its errors: a string, or for log_entry the object
// {message, completed}.
json::Value request_error(const Call& call, std::string message, bool completed) {
    // This is the request dispatch read from a copy of the argument, so it is still there after
    // the body has taken and moved the argument itself. It is null if no request was read, and
    // then the answer is the plain message.
    const Request* r = call.request();
    if (r && r->name() == "log_entry") {
        json::Value o = json::Value::object();
        o.set("message", json::Value(std::move(message)));
        o.set("completed", json::Value(completed));
        return o;
    }
    return json::Value(std::move(message));
}

json::Value desktop_request(Call& call) {
    try {
        auto facade = call.shell.backend().active();
        // The request itself, not a copy: the reader consumes and wipes it,
        // and so does a refusal of the gate.
        json::Value object = call.take("request");
        try {
            webview::screen(call.shell.gate(), call.logbook(), object);
        } catch (...) {
            // The object was taken out of the arguments, so the call's own wipe no longer reaches
            // it. The reader that would otherwise consume it is not called when the gate refuses.
            wipe(object);
            throw;
        }
        // Read a second time on purpose: dispatch read the request before the gate had screened
        // it, and what is executed must be the screened object.
        Request screened = call.shell.backend().read_request(std::move(object));
        // Noted before the next line moves the request away.
        bool found = screened.name() == "find_backups";
        json::Value result = facade->execute(std::move(screened));
        if (found)
            call.shell.gate().complete_found(call.logbook(), result);
        return result;
    } catch (const Error& e) {
        // The body's own errors leave in their final shape, and run passes that on as it is. The
        // mark becomes completed, so for log_entry the page can tell a settled rejection from a
        // failure that left the entry open.
        throw ErrorValue{request_error(call, e.message(), e.has_marker(ENTRY_REJECTED))};
    }
}

json::Value mobile_request(Call& call) {
    auto facade = call.shell.backend().active();
    // The pointer is set here: the row declares a "request" without a reader of its own, and
    // dispatch does not queue the call unless the backend has read it.
    return facade->execute_mobile(*call.request());
}

// The strict readers of the field, spot and heard arguments.
std::any field_request_reader(const json::Value& value) {
    // Kept behind a shared pointer: the request owns its draft, and std::any
    // holds copyable values only.
    return std::make_shared<field::Request>(field::Request::from_value(value));
}
// Called from argument_problem, so a spot that cannot be read is answered as an argument error and
// no worker is used for it.
std::any spot_reader(const json::Value& value) { return json::read_content<spotting::Spot>(value); }
std::any sources_reader(const json::Value& value) {
    json::TreeInput in(value);
    return heard::read_sources(in);
}

json::Value field_request(Call& call) {
    auto facade = call.shell.backend().active();
    // Moves the request out of its shared holder, which leaves an emptied one behind. That is fine
    // for one use, and run calls a body once per call.
    return facade->field_request(std::move(*call.read<std::shared_ptr<field::Request>>("request")));
}

// Seconds since 1970 by the system clock, 0 before it.
std::int64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

json::Value heard(Call& call) {
    // The getter holds nothing: one serves every reading.
    static lookup::Web web;
    return json::to_value(heard::read(call.read<std::vector<heard::Source>>("sources"), web, unix_seconds_now()));
}

json::Value spot(Call& call) {
    spotting::Web web;
    return spotting::pota(call.read<spotting::Spot>("spot"), call.boolean("send"), web);
}

json::Value logbooks(Call& call) { return call.shell.backend().list(); }
json::Value add_logbook(Call& call) { return json::Value(call.shell.backend().add()); }
// Two logbooks are named here: "logbook" is the one the gate is asked about, "id" the one to
// switch to. delete_logbook and logbook_removal use the same pair.
json::Value switch_logbook(Call& call) {
    call.shell.backend().switch_to(call.text("id"));
    return json::Value();
}
json::Value logbook_removal(Call& call) { return call.shell.backend().removal(call.text("id")); }
json::Value delete_logbook(Call& call) {
    call.shell.backend().remove(call.text("id"), call.text("name"));
    return json::Value();
}
json::Value equipment_sources(Call& call) { return call.shell.backend().equipment_sources(); }

// Called on the main thread by the open_ commands, while show_backup_folder calls the opener from
// a worker, so an opener has to work from both.
json::Value open_target(Call& call, const std::string& target) {
    call.shell.opener()(target);
    return json::Value();
}
json::Value open_mail(Call& call) { return open_target(call, mail_link()); }
json::Value open_site(Call& call) { return open_target(call, site_link()); }
json::Value open_map_copyright(Call& call) { return open_target(call, map_copyright_link()); }
json::Value open_support(Call& call) { return open_target(call, support_link()); }
json::Value open_download_page(Call& call) { return open_target(call, download_link()); }
json::Value open_invite_mail(Call& call) {
    return open_target(call, invite_mail_link(call.text("invitation"), call.text("logbook")));
}
json::Value open_profile_page(Call& call) {
    const std::string provider = call.text("provider");
    auto page = lookup::profile_page(provider, call.text("call"));
    if (!page) {
        // A directory this build names no web site for: nothing is opened.
        const bool known = provider == lookup::QRZ_LABEL || provider == lookup::HAMQTH_LABEL;
        // For a provider that is not QRZ this is HamQTH's site, even if the provider is unknown;
        // the test below therefore asks for known first. An unknown name gets the "Unknown
        // callsign directory" text whatever the site is.
        const std::string_view site = provider == lookup::QRZ_LABEL ? lookup::qrz_web_site() : lookup::hamqth_web_site();
        if (known && site.empty())
            throw Error(i18n::format("Ta wersja programu nie ma adresu {}.", "This build has no address for {}.", provider));
        throw Error(i18n::text("Nieznany katalog znaków.", "Unknown callsign directory."));
    }
    return open_target(call, *page);
}
json::Value set_language(Call& call) {
    const bool english = call.boolean("english");
    // The language is switched before the shell is told, so texts it fetches in response already
    // come in the new one.
    i18n::set_english(english);
    call.shell.language_chosen(english);
    return json::Value();
}

json::Value close_window(Call& call) {
    call.shell.close_chosen();
    return json::Value();
}

// Whether this build (or a test run's seam) names the update-check endpoint and
// the map host, the web site's address (shared in the page's recommendation)
// and whether it names a support page: the page offers those features only then.
// The QRZ logbook host is the one the build talks to, named in the page's help.
json::Value configured_hosts(Call&) {
    json::Value o = json::Value::object();
    // For update, map and support the page learns just whether an address exists. programs gives
    // the host itself, or null when there is none, so the page need not treat an empty string
    // specially.
    o.set("update", json::Value(!http::update_host().empty()));
    o.set("map", json::Value(!http::map_host().empty()));
    const std::string programs = http::programs_host();
    o.set("programs", programs.empty() ? json::Value() : json::Value(programs));
    o.set("qrz_logbook", json::Value(http::qrz_logbook_host()));
    const LinkSettings links = link_settings();
    o.set("site", json::Value(links.site));
    o.set("support", json::Value(!links.donate.empty()));
    o.set("qrz_logbook", json::Value(http::qrz_logbook_host()));
    return o;
}

// One piece of the detailed map, answered as raw bytes.
json::Value basemap(Call& call) {
    basemap::Part part;
    try {
        part = basemap::read_part(call.value("part"));
    } catch (const Error& e) {
        // The row takes the part as any value and has no reader, so the check happens here. The
        // text has the form argument_problem uses, and the page sees the same kind of refusal.
        throw ErrorValue{json::Value(argument_error("basemap", "part", e.message()))};
    }
    // The bytes are left on the call, where run picks them up and sends them beside the text
    // "null"; the null returned below is then not used.
    call.answer_bytes(basemap::fetch(part));
    return json::Value();
}

constexpr std::string_view CHOOSING_FILE_PL = "Wybór pliku został przerwany.";
constexpr std::string_view CHOOSING_FILE_EN = "Choosing the file was interrupted.";
constexpr std::string_view SAVING_FILE_PL = "Zapis pliku został przerwany.";
constexpr std::string_view SAVING_FILE_EN = "Saving the file was interrupted.";

using A = ArgType;
// The columns go by position, and the two trailing flags say whether the command needs logbooks
// and whether it opens a dialog: save_program has false and true. A row with a lease or change
// gate must take a "logbook" text argument, which names the logbook the gate is asked about, and
// must need logbooks, so that dispatch turns it away before run reaches the gate. The table is
// built on first use and stays, so pointers to its rows remain valid.
const std::vector<CommandRow>& rows() {
    static const std::vector<CommandRow> table{
        {"field_request", {{"logbook", A::text}, {"request", A::any, field_request_reader}}, Runs::worker,
         Gate::lease, {}, {}, field_request, {}, true},
        // The network waits of these two stay on the worker pool: the runtime
        // share is sized for map pieces, and a stalled spot host would queue them.
        {"spot", {{"spot", A::object, spot_reader}, {"send", A::boolean}}, Runs::worker, Gate::none, {}, {},
         spot},
        {"heard", {{"sources", A::array, sources_reader}}, Runs::worker, Gate::none, {}, {}, heard},
        {"basemap", {{"part", A::any}}, Runs::runtime, Gate::none, {}, {}, basemap},
        {"mobile_request", {{"logbook", A::text}, {"request", A::object}}, Runs::worker,
         Gate::lease, {}, {}, mobile_request, {}, true},
        {"open_mail", {}, Runs::main_thread, Gate::none, {}, {}, open_mail},
        {"set_language", {{"english", A::boolean}}, Runs::main_thread, Gate::none, {}, {},
         set_language},
        {"open_invite_mail", {{"invitation", A::text}, {"logbook", A::text}}, Runs::main_thread,
         Gate::none, {}, {}, open_invite_mail},
        {"open_profile_page", {{"provider", A::text}, {"call", A::text}}, Runs::main_thread,
         Gate::none, {}, {}, open_profile_page},
        {"open_site", {}, Runs::main_thread, Gate::none, {}, {}, open_site},
        {"open_map_copyright", {}, Runs::main_thread, Gate::none, {}, {}, open_map_copyright},
        {"open_support", {}, Runs::main_thread, Gate::none, {}, {}, open_support},
        {"open_download_page", {}, Runs::main_thread, Gate::none, {}, {}, open_download_page},
        {"save_program", {{"text", A::text}}, Runs::worker, Gate::none, SAVING_FILE_PL,
         SAVING_FILE_EN, save_program, {}, false, true},
        {"desktop_request", {{"logbook", A::text}, {"request", A::object}}, Runs::worker,
         Gate::lease, "Operacja backendu została przerwana.",
         "The backend operation was interrupted.", desktop_request, {}, true},
        {"save_qsl", {{"logbook", A::text}, {"ids", A::array}}, Runs::worker, Gate::lease,
         SAVING_FILE_PL, SAVING_FILE_EN, save_qsl, {}, true, true},
        {"pick_adif", {{"logbook", A::text}}, Runs::worker, Gate::lease, CHOOSING_FILE_PL,
         CHOOSING_FILE_EN, pick_adif, {}, true, true},
        {"pick_tqsl", {{"logbook", A::text}, {"hamlib", A::boolean}}, Runs::worker, Gate::lease,
         CHOOSING_FILE_PL, CHOOSING_FILE_EN, pick_tqsl, {}, true, true},
        {"save_qsl_folder", {{"logbook", A::text}, {"ids", A::array}}, Runs::worker, Gate::lease,
         "Zapis plików został przerwany.", "Saving the files was interrupted.", save_qsl_folder, {},
         true, true},
        {"save_adif",
         {{"logbook", A::text},
          {"ids", A::array},
          {"filter", A::any},
          {"count", A::optional_u64},
          {"title", A::optional_text}},
         Runs::worker, Gate::lease, SAVING_FILE_PL, SAVING_FILE_EN, save_adif, {}, true, true},
        {"save_cabrillo",
         {{"logbook", A::text}, {"contest", A::text}, {"start", A::text}, {"options", A::any}},
         Runs::worker, Gate::lease, SAVING_FILE_PL, SAVING_FILE_EN, save_cabrillo, {}, true, true},
        {"save_package", {{"logbook", A::text}, {"preview", A::text}}, Runs::worker, Gate::lease,
         "Zapis paczki został przerwany.", "Saving the package was interrupted.", save_package,
         {}, true, true},
        {"pick_recovery", {{"logbook", A::text}}, Runs::worker, Gate::lease, CHOOSING_FILE_PL,
         CHOOSING_FILE_EN, pick_recovery, {}, true, true},
        {"save_recovery", {{"logbook", A::text}, {"passphrase", A::text}}, Runs::worker,
         Gate::lease, "Zapis pakietu został przerwany.", "Saving the kit was interrupted.",
         save_recovery, {}, true, true},
        {"pick_backup_folder", {{"logbook", A::text}, {"restore", A::boolean}}, Runs::worker,
         Gate::lease, "Wybór folderu został przerwany.", "Choosing the folder was interrupted.",
         pick_backup_folder, {}, true, true},
        {"show_backup_folder", {{"logbook", A::text}}, Runs::worker, Gate::lease, {}, {},
         show_backup_folder, {}, true},
        {"logbooks", {}, Runs::worker, Gate::none, {}, {}, logbooks, {}, true},
        {"equipment_sources", {{"logbook", A::text}}, Runs::worker, Gate::lease, {}, {},
         equipment_sources, {}, true},
        {"switch_logbook", {{"logbook", A::text}, {"id", A::text}}, Runs::worker, Gate::change, {},
         {}, switch_logbook, {}, true},
        {"add_logbook", {{"logbook", A::text}}, Runs::worker, Gate::change, {}, {}, add_logbook, {},
         true},
        {"logbook_removal", {{"logbook", A::text}, {"id", A::text}}, Runs::worker, Gate::lease, {},
         {}, logbook_removal, {}, true},
        {"delete_logbook", {{"logbook", A::text}, {"id", A::text}, {"name", A::text}}, Runs::worker,
         Gate::change, {}, {}, delete_logbook, {}, true},
        {"configured_hosts", {}, Runs::main_thread, Gate::none, {}, {}, configured_hosts},
        {"close_window", {}, Runs::main_thread, Gate::none, {}, {}, close_window},
    };
    return table;
}

}  // namespace

std::span<const CommandRow> command_table() { return rows(); }

// Exact match over the table; null means the page asked for a command that does not exist, and
// dispatch answers that.
const CommandRow* find_command(std::string_view name) {
    for (const auto& row : rows())
        if (row.name == name) return &row;
    return nullptr;
}

// ---------------------------------------------------------------- helpers

std::optional<std::filesystem::path> backup_folder(Backend& backend, Facade& facade) {
    // Three things count as no folder: a backup request that fails, an answer without a textual
    // "folder", and a path that is not a directory at this moment, such as one on a drive that is
    // not mounted.
    json::Value answer;
    try {
        answer = facade.execute(backend.read_request(request_object("backup")));
    } catch (const Error&) {
        return std::nullopt;
    }
    const json::Value* folder = answer.is_object() ? answer.find("folder") : nullptr;
    if (!folder || !folder->is_string()) return std::nullopt;
    std::filesystem::path path(folder->as_string());
    std::error_code ec;
    // The error_code form makes a path that cannot be examined count as not a directory instead of
    // throwing.
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    return path;
}

// Offers the home folder as the start for the recovery kit, unless home lies within the backup
// folder, where the kit would end up among the backups. Without an answer the dialog picks its own
// start.
std::optional<std::filesystem::path> kit_folder(Backend& backend, Facade& facade) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    const std::filesystem::path path = std::filesystem::path(home).lexically_normal();
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    if (const std::optional<std::filesystem::path> backups = backup_folder(backend, facade)) {
        // With home /mnt/b/me and backups in /mnt/b this is "me", so home is inside and is not
        // offered; equal paths give "." with the same result. With home /home/me and backups in
        // /home/me/copies it is "..", and home is kept. The comparison is by text alone and
        // follows no symbolic links.
        const std::filesystem::path inside = path.lexically_relative(backups->lexically_normal());
        if (!inside.empty() && *inside.begin() != "..") return std::nullopt;
    }
    return path;
}

std::string program_file_name(std::string_view id) {
    std::string name;
    // next_character moves at forward, so the loop has no step of its own.
    for (std::size_t at = 0; at < id.size();) {
        const std::optional<char32_t> c = unicode::next_character(id, at);
        // Only ASCII letters and digits are kept, and each other character becomes one hyphen: "cq
        // ww/5" gives "cq-ww-5.signed.json". Path separators and dots of an id thus never reach
        // the suggested name. Different ids can give the same name.
        const bool kept = c && ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9'));
        name += kept ? static_cast<char>(*c) : '-';
    }
    return name + ".signed.json";
}

std::string adif_stem_name(Backend& backend, Facade& facade, std::string_view suffix, std::string_view fallback) {
    try {
        json::Value name = facade.execute(backend.read_request(request_object("adif_file_name")));
        if (name.is_string()) {
            // The extension is stripped as often as it occurs, so "log.adi.adi" with the suffix
            // "_paczka" gives "log_paczka". The view points into name, which lives until the new
            // string has been built.
            std::string_view n = name.as_string();
            while (n.size() >= 4 && n.substr(n.size() - 4) == ".adi") n.remove_suffix(4);
            return std::string(n) + std::string(suffix);
        }
    } catch (const Error&) {
    }
    // Used as it stands, without the suffix, so a caller passes a complete name.
    return std::string(fallback);
}

// For "log.adi" the kit is called "log_pakiet-odzyskiwania.json". The fallback is the same ending
// without its leading underscore.
std::string recovery_kit_name(Backend& backend, Facade& facade) {
    return adif_stem_name(backend, facade, "_pakiet-odzyskiwania.json", "pakiet-odzyskiwania.json");
}

// ---------------------------------------------------------------- the frame

Shell::Shell(std::shared_ptr<Backend> backend, webview::Webview& gate, Dialogs& dialogs,
             Opener opener, WorkerPool& pool)
    : backend_(std::move(backend)),
      gate_(gate),
      dialogs_(dialogs),
      opener_(std::move(opener)),
      pool_(pool), runtime_(std::make_unique<WorkerPool>(basemap::MAX_IN_FLIGHT)) {}

namespace {
Reply error_answer(std::string message) { return answer_of(json::Value(std::move(message)), false); }

std::string interrupted(const CommandRow& row) {
    // Rows without texts of their own are recognised by the empty English one; for basemap the
    // answer is then "command basemap failed".
    if (row.interrupted_en.empty()) return fmt::format("command {} failed", row.name);
    return i18n::text(row.interrupted_pl, row.interrupted_en);
}
}  // namespace

// Each path either calls respond at once or hands it to a single queued job. The checks run on the
// calling thread and before a gate is taken, from the cheapest on: name, arguments, availability,
// request. Rows marked main_thread run right here, so this must be called on the main thread.
void Shell::dispatch(std::string_view name, std::string args_text,
                     std::function<void(Reply)> respond) {
    const CommandRow* row = find_command(name);
    if (!row) {
        // Even the arguments of an unknown command may carry a secret, so the text is wiped on
        // this path too.
        wipe(args_text);
        respond(error_answer(fmt::format("command {} not found", name)));
        return;
    }
    json::Value args;
    try {
        args = json::normalized(json::parse(args_text));
    } catch (const Error& e) {
        // Unreadable arguments become null instead of an error of their own. A row with required
        // arguments then reports its first one as missing, while a row without arguments simply
        // runs.
        args = json::Value();
    }
    // Done before the checks, so none of the returns below leaves the raw text behind; the parsed
    // values are wiped with the call.
    wipe(args_text);
    // Shared because a queued job keeps the call alive after dispatch has returned.
    auto call = std::make_shared<Call>(*this, *row, std::move(args));
    if (auto problem = argument_problem(*row, *call)) {
        respond(error_answer(std::move(*problem)));
        return;
    }
    if (!row->pending.empty()) {
        respond(error_answer(not_available(row->name, row->pending)));
        return;
    }
    // Tested after the arguments, so a malformed call gets its argument error even while there are
    // no logbooks, and before the request is read, which needs a working backend.
    if (row->needs_logbooks && !backend_->available()) {
        respond(error_answer(not_available(row->name, "logbooks")));
        return;
    }
    // The request argument is read by the facade's strict reader before any
    // lock: a request it refuses is an argument error, log_entry included.
    for (const auto& arg : row->args) {
        // field_request has a reader of its own, which has already run in argument_problem. This
        // step therefore serves desktop_request and mobile_request.
        if (arg.key != "request" || arg.reader) continue;
        try {
            // A copy, read and wiped here; the body reads the request itself
            // once the gate has screened it.
            call->set_request(backend_->read_request(json::Value(call->value("request"))));
        } catch (const Error& e) {
            respond(error_answer(argument_error(row->name, "request", e.message())));
            return;
        }
    }
    if (row->runs == Runs::main_thread) {
        respond(run(*call));
        return;
    }
    if (row->runs == Runs::runtime) {
        // A pool of its own, sized by the number of map pieces fetched at once, so that they do
        // not use up the workers the other commands need. The job holds a plain pointer to the
        // shell, which must outlive it.
        runtime_->submit([this, call, respond = std::move(respond)]() mutable { respond(run(*call)); });
        return;
    }
    // A dialog job may wait for the user for minutes, so the pool is told which kind of work it
    // gets.
    pool_.submit([this, call, respond = std::move(respond)]() mutable { respond(run(*call)); },
                 row->dialog ? Work::dialog : Work::ordinary);
}

// Runs one checked call and always gives a Reply, whatever the body throws. The gate is taken
// inside the try, so its refusal is answered like an error of the body, and each way out releases
// the gate before the answer is built.
Reply Shell::run(Call& call) {
    const CommandRow& row = call.row;
    try {
        if (row.gate == Gate::lease) call.hold(gate_.lease(*backend_, call.logbook()));
        if (row.gate == Gate::change) call.hold(gate_.change(*backend_, call.logbook()));
        // Rows on the main thread are left out, because a wait there would stop the window.
        if (hold_ && row.runs != Runs::main_thread) hold_->wait_if(row.name);
        json::Value result = row.body(call);
        call.release_gate();
        // Bytes take precedence over the returned value and skip the UTF-8 check in answer_of,
        // which is meant for text.
        if (auto bytes = call.take_bytes()) return Reply{true, "null", std::move(bytes)};
        return answer_of(result, true);
    } catch (const ErrorValue& e) {
        call.release_gate();
        // The body has already given the error its shape, so the value goes out unchanged.
        return answer_of(e.value, false);
    } catch (const Error& e) {
        call.release_gate();
        // The body of desktop_request turns its own errors into an ErrorValue, so what arrives
        // here was thrown around it, by the gate for instance. The request has not run, hence
        // completed is false, and log_entry still gets its object form.
        if (row.name == "desktop_request") return answer_of(request_error(call, e.message(), false), false);
        return error_answer(e.message());
    } catch (...) {
        call.release_gate();
        // For an exception that is no Error the page gets the row's general text and not the
        // exception's own. completed stays false, because nothing shows that a log_entry was
        // settled.
        if (row.name == "desktop_request")
            return answer_of(request_error(call, interrupted(row), false), false);
        return error_answer(interrupted(row));
    }
}

}  // namespace kelvorn::desktop
