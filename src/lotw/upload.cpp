#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "bounded_process/bounded_process.hpp"
#include "i18n/i18n.hpp"
#include "lotw/lotw.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::lotw {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds RUN_LIMIT{300};
constexpr std::size_t STREAM_LIMIT = 2 * 1024 * 1024;
constexpr std::string_view HEADER = "kelvorn \xE2\x86\x92 LoTW\n<PROGRAMID:7>kelvorn<EOH>\n";
// TQSL's last line only repeats its exit code; the line before it says why.
constexpr std::string_view STATUS_LINE = "Final Status:";

std::string field_of(const model::Qso& qso, std::string_view name) {
    auto it = qso.fields.find(std::string(name));
    return it == qso.fields.end() ? std::string() : it->second;
}

bool sent_mark(const model::Qso& qso) {
    auto it = qso.fields.find("LOTW_QSL_SENT");
    if (it == qso.fields.end()) return false;
    const std::string_view value = unicode::trim(it->second);
    return value == "Y" || value == "y";
}

fs::path temporary_folder() {
    const char* value = std::getenv("TMPDIR");
    if (value && *value) return fs::path(value);
    return fs::path("/tmp");
}

// Removes the file on every way out of the scope; a failed removal is dropped.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path_, ec);
    }

private:
    fs::path path_;
};

std::string signed_nothing() {
    return i18n::text(
        "TQSL niczego nie podpisał — łączności mogą już być w LoTW, wykraczać poza daty certyfikatu albo ta "
        "lokalizacja nie ma ważnego certyfikatu",
        "TQSL signed nothing — the contacts may already be in LoTW, lie outside the certificate's dates, or no "
        "valid certificate fits this location");
}

std::string code_message(int code) {
    switch (code) {
        case 1:
            return i18n::text(
                "TQSL przerwał — może czeka na hasło certyfikatu albo potwierdzenie; wyślij raz z samego TQSL",
                "TQSL stopped — it may be waiting for the certificate's password or a question; send once from "
                "TQSL itself");
        case 2: return i18n::text("LoTW odrzucił plik", "LoTW rejected the file");
        case 3: return i18n::text("nieoczekiwana odpowiedź serwera LoTW", "unexpected answer from the LoTW server");
        case 6:
        case 7: return i18n::text("TQSL nie mógł odczytać albo zapisać pliku", "TQSL could not read or write the file");
        case 8: return signed_nothing();
        case 10:
            return i18n::text("TQSL nie zrozumiał polecenia — sprawdź nazwę lokalizacji stacji",
                              "TQSL did not understand the command — check the station location's name");
        case 11: return i18n::text("brak połączenia z LoTW", "no connection to LoTW");
        default: return i18n::text("błąd TQSL", "TQSL error");
    }
}

}  // namespace

Views store_views(store::Store& store) {
    auto held = std::make_shared<std::vector<model::QsoView>>(store.views());
    Views v;
    v.by_id.reserve(held->size());
    for (const model::QsoView& view : *held) v.by_id.push_back(&view);
    v.keep = std::move(held);
    return v;
}

WorkList pending(const Views& views, const std::optional<std::set<base::Uuid>>& selection) {
    WorkList work;
    for (const model::QsoView* view : views.by_id) {
        if (view->deleted || view->conflict) continue;
        if (selection && !selection->contains(view->id)) continue;
        const model::Qso* qso = view->qso();
        if (!qso) continue;
        const std::string_view station = unicode::trim(qso->station_callsign);
        if (station.empty()) continue;
        if (sent_mark(*qso)) continue;
        work[unicode::ascii_upper(station)].push_back({view->id, view->heads(), *qso});
    }
    return work;
}

std::map<std::string, std::uint64_t> waiting(const Views& views, const std::optional<std::set<base::Uuid>>& selection) {
    std::map<std::string, std::uint64_t> counts;
    std::string key;
    for (const model::QsoView* view : views.by_id) {
        if (view->deleted || view->conflict) continue;
        if (selection && !selection->contains(view->id)) continue;
        const model::Qso* qso = view->qso();
        if (!qso) continue;
        const std::string_view station = unicode::trim(qso->station_callsign);
        if (station.empty() || sent_mark(*qso)) continue;
        key.assign(station);
        for (char& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        auto it = counts.find(key);
        if (it == counts.end()) counts.emplace(key, 1);
        else ++it->second;
    }
    return counts;
}

void CallWaiting::write(json::Writer& w) const {
    w.begin_object();
    w.member("call", call);
    w.key("waiting");
    w.u64(waiting);
    w.key("location");
    if (location) w.string(*location);
    else w.null();
    w.end_object();
}

void Sending::write(json::Writer& w) const {
    w.begin_object();
    w.key("tqsl");
    if (tqsl) w.string(*tqsl);
    else w.null();
    w.member("chosen", chosen);
    w.key("locations");
    w.begin_array();
    for (const Location& l : locations) l.write(w);
    w.end_array();
    w.key("calls");
    w.begin_array();
    for (const CallWaiting& c : calls) c.write(w);
    w.end_array();
    w.end_object();
}

void Sent::write(json::Writer& w) const {
    w.begin_object();
    w.member("call", call);
    w.member("location", location);
    w.key("sent");
    w.u64(sent);
    w.key("skipped");
    w.boolean(skipped);
    w.key("error");
    if (error) w.string(*error);
    else w.null();
    w.end_object();
}

std::optional<std::string> proposed(const Upload& settings, const std::vector<Location>& known,
                                    const std::string& call) {
    if (auto it = settings.locations.find(call); it != settings.locations.end())
        for (const Location& l : known)
            if (l.name == it->second) return l.name;
    const Location* only = nullptr;
    for (const Location& l : known) {
        if (l.call != call) continue;
        if (only) return std::nullopt;
        only = &l;
    }
    if (only) return only->name;
    return std::nullopt;
}

Sending sending_among(store::Store& store, const Views& views, const std::optional<std::set<base::Uuid>>& selection) {
    const Upload settings = upload(store);
    Sending out;
    out.locations = locations();
    for (const auto& [call, count] : waiting(views, selection))
        out.calls.push_back({call, count, proposed(settings, out.locations, call)});
    if (auto found = find_tqsl(settings.tqsl)) out.tqsl = base::lossy_utf8(found->string());
    out.chosen = settings.tqsl;
    return out;
}

std::string upload_file(const std::vector<Pending>& contacts) {
    std::string out(HEADER);
    for (const Pending& p : contacts) {
        const model::Qso& q = p.qso;
        adif::adi_contact_key(out, q);
        adif::adi_field(out, "PROP_MODE", field_of(q, "PROP_MODE"));
        adif::adi_field(out, "SAT_NAME", field_of(q, "SAT_NAME"));
        adif::adi_field(out, "BAND_RX", field_of(q, "BAND_RX"));
        out += "<EOR>\n";
    }
    return out;
}

std::optional<std::string> diagnostic_line(std::string_view text) {
    std::optional<std::string_view> last;
    std::optional<std::string_view> last_reason;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = unicode::trim(line);
        if (line.empty()) continue;
        last = line;
        if (line.find(STATUS_LINE) == std::string_view::npos) last_reason = line;
    }
    if (last_reason) return std::string(*last_reason);
    if (last) return std::string(*last);
    return std::nullopt;
}

std::string exit_message(int code, std::string_view text) {
    std::string message = code_message(code);
    if (auto line = diagnostic_line(text)) message += " (" + *line + ")";
    return message;
}

Signed Tqsl::upload(const fs::path& tqsl, std::string_view location, const fs::path& file) {
    // A bare name would be looked up on PATH; the program found is this file.
    const std::string program = tqsl.has_parent_path() ? tqsl.string() : "./" + tqsl.string();
    bounded_process::Command command(program);
    // No passphrase, ever: arguments are readable by every local user.
    command.args({"-d", "-q", "-u", "-a", "compliant", "-l", std::string(location), file.string()});
    bounded_process::Output out;
    try {
        out = bounded_process::output(command, RUN_LIMIT, STREAM_LIMIT, clock_);
    } catch (const Error& e) {
        throw Error(i18n::format("Nie można uruchomić TQSL: {}", "Cannot run TQSL: {}", e.message()));
    }
    Signed result;
    result.code = out.status.code().value_or(-1);
    result.text = base::lossy_utf8(out.err);
    return result;
}

std::vector<Sent> send_among(store::Store& store, Signer& signer, const Views& views,
                             const std::map<std::string, std::string>& locations, std::string_view today,
                             const store::Progress& progress, const std::optional<std::set<base::Uuid>>& selection) {
    const Upload settings = upload(store);
    const std::optional<fs::path> tqsl = find_tqsl(settings.tqsl);
    if (!tqsl)
        throw Error(i18n::text("Nie znaleziono TQSL. Zainstaluj go ze strony ARRL albo wskaż program w Ustawieniach → "
                               "Potwierdzenia → LoTW.",
                               "TQSL was not found. Install it from the ARRL website or choose the program in "
                               "Settings → Confirmations → LoTW."));
    std::string date;
    for (char c : today)
        if (c != '-') date += c;

    std::vector<Sent> rows;
    std::map<std::string, std::string> used;
    for (const auto& [call, contacts] : pending(views, selection)) {
        auto chosen = locations.find(call);
        if (chosen == locations.end() || unicode::trim(chosen->second).empty()) continue;
        const std::string& location = chosen->second;
        used[call] = location;

        const fs::path file = temporary_folder() / ("kelvorn-lotw-" + base::Uuid::v4().to_string() + ".adi");
        Signed result;
        {
            RemoveOnExit guard(file);
            // Created new and whole under its name, so TQSL never reads half a file.
            base::create_new_file(file, upload_file(contacts), 0600);
            result = signer.upload(*tqsl, location, file);
        }

        Sent row{call, location, 0, false, std::nullopt};
        if (result.code == 0 || result.code == 9) {
            // Written at once: a failure later in the request must not leave
            // contacts that LoTW now holds waiting for good.
            std::vector<store::Store::ContactChange> changes;
            changes.reserve(contacts.size());
            for (const Pending& p : contacts) {
                model::Qso marked = p.qso;
                marked.fields["LOTW_QSL_SENT"] = "Y";
                marked.fields["LOTW_QSLSDATE"] = date;
                changes.push_back({p.id, p.heads, model::Change::put(std::move(marked))});
            }
            store.change_contacts_with(std::move(changes), progress);
            row.sent = contacts.size();
            row.skipped = result.code == 9;
        } else {
            // 8 is "no QSOs written": nothing was signed, so nothing is marked.
            row.skipped = result.code == 8;
            row.error = exit_message(result.code, result.text);
        }
        rows.push_back(std::move(row));
    }

    // Only this request's calls change: the settings are read again under the
    // write lock, so a choice of program made meanwhile stays.
    sqlite::Transaction tx(store.connection());
    Upload now = upload(store);
    for (auto& [call, location] : used) now.locations.insert_or_assign(call, location);
    store::set_meta(store.connection(), UPLOAD_KEY, now);
    tx.commit();
    return rows;
}

}  // namespace kelvorn::lotw
