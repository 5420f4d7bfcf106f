#include <charconv>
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
// TQSL's last line only repeats its exit code; the lines before it say why,
// each run ending with a few lines that only say nothing was signed. The
// texts are TQSL's own (its message catalogue, "tqslapp").
constexpr std::string_view STATUS_LINE = "Final Status:";
constexpr std::string_view TRAILERS[] = {"TQSL Version ", "Signing aborted", "No records to upload",
                                         "No records output"};
// A run of "-a compliant" over a file whose every record LoTW already holds
// from this installation: the records were sent before.
constexpr std::string_view ALL_UPLOADED = "All QSOs are already uploaded; aborted";
constexpr std::string_view SOME_UPLOADED = " QSO records were already uploaded";
// Words of TQSL's texts for records it left out for another reason: no valid
// certificate for the call or entity, a date outside the certificate's or the
// chosen range.
constexpr std::string_view NOT_SENT_REASONS[] = {"certificate", "Certificate", "date range"};
// "<file>: <n> QSO records were outside the selected date range", TQSL's
// count of the records it left out for their dates; without it, one line per
// record left out for the certificate's dates.
constexpr std::string_view OUTSIDE_RANGE = " QSO records were outside the selected date range";
constexpr std::string_view OUTSIDE_CERTIFICATE =
    "QSO date is not within the date range specified on your Callsign Certificate";
// TQSL prints in the language of the locale, and its outcome is read from
// its English texts: it runs in the C locale. Its own language preference, the
// top-level "Language" entry of its preferences file ~/.tqslapp, wins over
// the locale.
constexpr std::string_view PREFERENCES = ".tqslapp";
constexpr std::string_view LANGUAGE_KEY = "Language";
constexpr std::size_t PREFERENCES_LIMIT = 1024 * 1024;

bool trailer(std::string_view line) {
    if (line.find(STATUS_LINE) != std::string_view::npos) return true;
    for (std::string_view t : TRAILERS)
        if (line.starts_with(t)) return true;
    return false;
}

// Each line of TQSL's diagnostic text that is not blank, trimmed (a carriage
// return before the line feed dropped).
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = unicode::trim(line);
        if (!line.empty()) each(line);
    }
}

std::string upload_field_of(const model::Qso& qso, std::string_view name) {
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
    w.key("reason");
    if (reason) w.string(*reason);
    else w.null();
    w.key("not_sent");
    if (not_sent) w.u64(*not_sent);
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
        adif::adi_field(out, "PROP_MODE", upload_field_of(q, "PROP_MODE"));
        adif::adi_field(out, "SAT_NAME", upload_field_of(q, "SAT_NAME"));
        adif::adi_field(out, "BAND_RX", upload_field_of(q, "BAND_RX"));
        out += "<EOR>\n";
    }
    return out;
}

bool names_not_sent_reason(std::string_view line) {
    for (std::string_view reason : NOT_SENT_REASONS)
        if (line.find(reason) != std::string_view::npos) return true;
    return false;
}

std::optional<std::string> diagnostic_line(std::string_view text) {
    std::optional<std::string_view> last;
    std::optional<std::string_view> last_reason;
    std::optional<std::string_view> not_sent;
    for_each_line(text, [&](std::string_view line) {
        last = line;
        if (trailer(line)) return;
        last_reason = line;
        // The line that says why records were left out wins over a count of
        // those LoTW holds already.
        if (names_not_sent_reason(line)) not_sent = line;
    });
    if (not_sent) return std::string(*not_sent);
    if (last_reason) return std::string(*last_reason);
    if (last) return std::string(*last);
    return std::nullopt;
}

namespace {

// The number a line "<file>: <n><tail>" gives, when it is one.
std::optional<std::uint64_t> count_before(std::string_view line, std::string_view tail) {
    if (!line.ends_with(tail)) return std::nullopt;
    const std::string_view head = line.substr(0, line.size() - tail.size());
    const std::size_t colon = head.rfind(": ");
    const std::string_view count = colon == std::string_view::npos ? head : head.substr(colon + 2);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (ec != std::errc() || end != count.data() + count.size() || count.empty()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<std::uint64_t> not_sent_count(std::string_view text) {
    std::optional<std::uint64_t> counted;
    std::uint64_t lines = 0;
    for_each_line(text, [&](std::string_view line) {
        if (const auto n = count_before(line, OUTSIDE_RANGE)) counted = counted.value_or(0) + *n;
        if (line.find(OUTSIDE_CERTIFICATE) != std::string_view::npos) ++lines;
    });
    if (counted) return counted;
    if (lines > 0) return lines;
    return std::nullopt;
}

bool readable_outcome(std::string_view text) {
    bool readable = false;
    for_each_line(text, [&](std::string_view line) {
        if (line == ALL_UPLOADED || line.ends_with(SOME_UPLOADED) || names_not_sent_reason(line) ||
            line.starts_with("No records to upload") || line.starts_with("No records output") ||
            line.starts_with("Signing aborted"))
            readable = true;
    });
    return readable;
}

bool all_already_uploaded(std::string_view text, std::size_t records) {
    bool all = false;
    bool other_reason = false;
    for_each_line(text, [&](std::string_view line) {
        if (line == ALL_UPLOADED) {
            all = true;
        } else if (const auto count = count_before(line, SOME_UPLOADED)) {
            // "<file>: <n> QSO records were already uploaded"
            if (*count == records) all = true;
        }
        // A record left out for its certificate or its date was not sent,
        // whatever the other records were.
        if (names_not_sent_reason(line)) other_reason = true;
    });
    return all && !other_reason;
}

std::string exit_message(int code, std::string_view text) {
    std::string message = code_message(code);
    if (auto line = diagnostic_line(text)) message += " (" + *line + ")";
    return message;
}

// wxWidgets' configuration files keep the top-level entries above the first
// "[group]" line, one "name=value" a line.
std::optional<std::string> without_language(std::string_view preferences) {
    std::string out;
    bool found = false, top = true;
    while (!preferences.empty()) {
        const std::size_t end = preferences.find('\n');
        const std::string_view line = preferences.substr(0, end == std::string_view::npos ? end : end + 1);
        preferences.remove_prefix(line.size());
        const std::string_view trimmed = unicode::trim(line);
        if (trimmed.starts_with('[')) top = false;
        const std::size_t equals = trimmed.find('=');
        if (top && equals != std::string_view::npos && unicode::trim(trimmed.substr(0, equals)) == LANGUAGE_KEY) {
            found = true;
            continue;
        }
        out += line;
    }
    if (!found) return std::nullopt;
    return out;
}

namespace {

// A folder that goes with its contents when the run ends.
class RunFolder {
public:
    RunFolder() = default;
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder() {
        std::error_code ec;
        if (path_) fs::remove_all(*path_, ec);
    }
    const fs::path& make() {
        path_ = temporary_folder() / ("kelvorn-tqsl-" + base::Uuid::v4().to_string());
        fs::create_directory(*path_);
        fs::permissions(*path_, fs::perms::owner_all);
        return *path_;
    }

private:
    std::optional<fs::path> path_;
};

// When the user chose a language in TQSL, the run gets a HOME of its own with
// a copy of the preferences without that choice, and TQSL's folder and the
// display's authority where the user's HOME gives them. What TQSL writes into
// its preferences during the run stays in the copy.
void without_language_preference(bounded_process::Command& command, RunFolder& folder) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return;
    const fs::path given(home);
    std::error_code ec;
    if (!fs::is_regular_file(given / PREFERENCES, ec)) return;
    std::optional<std::string> kept;
    try {
        kept = without_language(base::read_file(given / PREFERENCES, PREFERENCES_LIMIT));
    } catch (const Error&) {
        return;  // TQSL reads what it can of it; the outcome is then read as it comes.
    }
    if (!kept) return;
    try {
        const fs::path& own = folder.make();
        base::create_new_file(own / PREFERENCES, *kept, 0600);
        command.env("HOME", own.string());
    } catch (const std::exception& e) {
        throw Error(i18n::format("Nie można uruchomić TQSL: {}", "Cannot run TQSL: {}", e.what()));
    }
    if (!std::getenv("TQSLDIR")) command.env("TQSLDIR", (given / ".tqsl").string());
    if (!std::getenv("XAUTHORITY")) command.env("XAUTHORITY", (given / ".Xauthority").string());
}

}  // namespace

std::string unreadable_message(std::string_view text) {
    std::string message = i18n::text("TQSL niczego nie podpisał, a jego odpowiedzi nie da się odczytać; nic nie oznaczono",
                                     "TQSL signed nothing and its answer cannot be read; nothing was marked");
    if (auto line = diagnostic_line(text)) message += " (" + *line + ")";
    return message;
}

Signed Tqsl::upload(const fs::path& tqsl, std::string_view location, const fs::path& file) {
    // A bare name would be looked up on PATH; the program found is this file.
    const std::string program = tqsl.has_parent_path() ? tqsl.string() : "./" + tqsl.string();
    bounded_process::Command command(program);
    // No passphrase, ever: arguments are readable by every local user.
    command.args({"-d", "-q", "-u", "-a", "compliant", "-l", std::string(location), file.string()});
    command.env("LC_ALL", "C").env("LANG", "C").env("LANGUAGE", "");
    RunFolder folder;
    without_language_preference(command, folder);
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

namespace {

// The sent marks as the channel's own confirmations, not as corrections based
// on the heads read before TQSL ran: an edit of a contact meanwhile (a sync,
// another window) cannot refuse them, and LoTW holds these contacts now.
void mark_sent(store::Store& store, const std::vector<Pending>& contacts, const std::string& date,
               const store::BatchSteps& steps) {
    std::vector<std::pair<base::Uuid, model::Confirmation>> pairs;
    pairs.reserve(contacts.size());
    for (const Pending& p : contacts) {
        model::Confirmation c;
        c.channel = std::string(SENT_CHANNEL);
        c.fields = {{"LOTW_QSL_SENT", "Y"}, {"LOTW_QSLSDATE", date}};
        pairs.emplace_back(p.id, std::move(c));
    }
    std::vector<std::vector<std::pair<base::Uuid, model::Confirmation>>> lists;
    lists.push_back(std::move(pairs));
    (void)store.confirm_contacts_in_turn(std::move(lists), steps);
}

// A failure that ends the request after some calls were sent and marked: the
// message says which calls are marked and which are not, never "nothing".
Error after_marks(const Error& cause, const std::vector<Sent>& rows, const std::vector<std::string>& chosen) {
    std::string marked;
    std::set<std::string> done;
    for (const Sent& r : rows) {
        if (r.sent == 0) continue;
        done.insert(r.call);
        marked += (marked.empty() ? "" : ", ") + fmt::format("{} ({})", r.call, r.sent);
    }
    if (marked.empty()) return cause;
    std::string rest;
    for (const std::string& call : chosen)
        if (!done.contains(call)) rest += (rest.empty() ? "" : ", ") + call;
    // The whole cause in the one message: the page shows the message as it stands.
    const std::string why = cause.full_message();
    if (rest.empty())
        return Error(i18n::format("{} — oznaczono jako wysłane: {}", "{} — marked as sent: {}", why, marked));
    return Error(i18n::format("{} — oznaczono jako wysłane: {}; nie wysłano: {}",
                              "{} — marked as sent: {}; not sent: {}", why, marked, rest));
}

}  // namespace

std::vector<Sent> send_among(store::Store& store, Signer& signer, const Views& views,
                             const std::map<std::string, std::string>& locations, std::string_view today,
                             const store::Progress& progress, const std::optional<std::set<base::Uuid>>& selection,
                             const store::BatchSteps& steps) {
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

    const WorkList work = pending(views, selection);
    std::vector<std::string> chosen_calls;
    std::size_t total = 0;
    for (const auto& [call, contacts] : work) {
        auto chosen = locations.find(call);
        if (chosen == locations.end() || unicode::trim(chosen->second).empty()) continue;
        chosen_calls.push_back(call);
        total += contacts.size();
    }

    std::vector<Sent> rows;
    std::map<std::string, std::string> used;
    std::size_t marked = 0;
    // The total before the first TQSL run, which may take minutes: a close meanwhile tells it.
    if (progress) progress(store::Stage::save, marked, total);
    try {
        for (const std::string& call : chosen_calls) {
            const std::vector<Pending>& contacts = work.at(call);
            const std::string& location = locations.at(call);
            used[call] = location;

            const fs::path file = temporary_folder() / ("kelvorn-lotw-" + base::Uuid::v4().to_string() + ".adi");
            Signed result;
            {
                RemoveOnExit guard(file);
                // Created new and whole under its name, so TQSL never reads half a file.
                base::create_new_file(file, upload_file(contacts), 0600);
                result = signer.upload(*tqsl, location, file);
            }

            Sent row{call, location, 0, false, std::nullopt, std::nullopt, std::nullopt};
            // 8 is "no QSOs written": sent before when LoTW already holds every
            // record, else (no certificate, dates outside it) not sent at all.
            const bool held_already = result.code == 8 && all_already_uploaded(result.text, contacts.size());
            if (result.code == 0 || result.code == 9 || held_already) {
                // Written at once: a failure later in the request must not leave
                // contacts that LoTW now holds waiting for good.
                // The steps count over the whole send: the calls before were marked.
                store::BatchSteps counted = steps;
                if (steps.before_commit)
                    counted.before_commit = [&steps, marked](std::size_t written) { steps.before_commit(marked + written); };
                mark_sent(store, contacts, date, counted);
                marked += contacts.size();
                if (progress) progress(store::Stage::save, marked, total);
                row.sent = contacts.size();
                row.skipped = result.code != 0;
                // 9: TQSL left some records out, which the row says with TQSL's reason.
                if (result.code == 9) {
                    row.reason = diagnostic_line(result.text);
                    row.not_sent = not_sent_count(result.text);
                }
            } else if (result.code == 8 && !readable_outcome(result.text)) {
                // Not one of TQSL's English texts: whether LoTW holds the records
                // cannot be told, so none is marked, and the row quotes TQSL.
                row.skipped = true;
                row.error = unreadable_message(result.text);
            } else {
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
    } catch (const Error& e) {
        throw after_marks(e, rows, chosen_calls);
    }
    return rows;
}

}  // namespace kelvorn::lotw
