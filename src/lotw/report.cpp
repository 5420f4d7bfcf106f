/*
 * Downloads each account's LoTW report, pairs its confirmations with the logged contacts and
 * writes the received marks. receive drives it: for each account it reads the password, fetches
 * the text through Http and lets read_report append slim records to one shared Reports. After the
 * last download pair_reports turns these into an answer and a list of corrections, without
 * touching the store. The corrections are stored first and the since dates move afterwards,
 * because a since that moved before its marks were written would hide those confirmations from the
 * next query.
 */
#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "adif/adif.hpp"
#include "bands/bands.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "claim/claim.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "lotw/lotw.hpp"
#include "secure_store/secure_store.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::lotw {

namespace {

// 128 MiB, given to the transfer as its byte cap; Web::report tells an answer over it apart from a
// failed connection.
constexpr std::size_t REPORT_LIMIT = 128u * 1024 * 1024;
constexpr std::chrono::seconds REPORT_TIME{300};
constexpr std::chrono::seconds CONNECT_TIME{15};
// 30 minutes, the time tolerance handed to the pairing.
constexpr std::int64_t TOLERANCE_SECONDS = 1800;
// The start date sent when an account has no since yet or the whole history is asked for, so the
// query always carries a date.
constexpr std::string_view EVERYTHING = "1900-01-01";

// ASCII only and independent of the locale, so bytes of multi-byte characters pass through
// unchanged.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first `needle` (lower case) in `text` in any ASCII letter case, without
// a lower-cased copy of the text.
std::size_t find_nocase(std::string_view text, std::string_view needle) noexcept {
    // An empty needle counts as not found, unlike std::string_view::find, and the loop may then
    // rely on needle.front().
    if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
    const char first = needle.front();
    const char upper_first = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    std::size_t at = 0;
    while (at + needle.size() <= text.size()) {
        // Searches for both cases of the first character and takes the nearer hit. npos is the
        // largest size_t, so std::min picks the real position when just one is found.
        const std::size_t a = text.find(first, at);
        const std::size_t b = text.find(upper_first, at);
        const std::size_t next = std::min(a, b);
        if (next == std::string_view::npos || next + needle.size() > text.size()) return std::string_view::npos;
        bool same = true;
        // Starts at 1 because the first character already matched in one of its cases. Only the
        // text is lowered, so a needle with capitals after its first character would not match.
        for (std::size_t i = 1; i < needle.size() && same; ++i) same = lower(text[next + i]) == needle[i];
        if (same) return next;
        at = next + 1;
    }
    return std::string_view::npos;
}

// True for a UTF-8 byte of the form 10xxxxxx, one that continues a character rather than starting
// it.
bool continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A missing field and an empty one both come back as the empty string.
std::string field_of(const model::Qso& qso, std::string_view name) {
    auto it = qso.fields.find(std::string(name));
    return it == qso.fields.end() ? std::string() : it->second;
}

std::string shown_mode(const model::Qso& qso) { return qso.submode.empty() ? qso.mode : qso.submode; }

// LOTW_QSL_RCVD, trimmed and in any letter case, is "Y" or "V".
bool confirmed_mark(const model::Qso& qso) {
    auto it = qso.fields.find("LOTW_QSL_RCVD");
    if (it == qso.fields.end()) return false;
    const std::string_view value = unicode::trim(it->second);
    return value.size() == 1 && (value == "Y" || value == "y" || value == "V" || value == "v");
}

// Checks the shape only, not the calendar: "20240501" passes, and so does "99999999".
bool eight_digits(std::string_view text) noexcept {
    if (text.size() != 8) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Keeps of each report record only what the pairing and the answer read.
class SlimRecords final : public adif::Sink {
public:
    // Keeps references to all three arguments, so they must outlive the parse that feeds this
    // sink.
    SlimRecords(Reports& out, std::vector<std::string>& unreadable, const std::optional<std::string>& since)
        : out_(out), unreadable_(unreadable), since_(since) {}

    // Appends one record and one query_since entry together. pair_reports reads both by the same
    // index, so neither may be added without the other.
    void qso(model::Qso&& qso, bool minute_only) override {
        confirmation_match::ServiceRecord& r = out_.records.emplace_back();
        model::Qso& slim = r.qso;
        slim.station_callsign = std::move(qso.station_callsign);
        slim.call = std::move(qso.call);
        slim.start_utc = std::move(qso.start_utc);
        slim.band = std::move(qso.band);
        slim.mode = std::move(qso.mode);
        slim.submode = std::move(qso.submode);
        // The two fields pair_reports looks up: the first tells whether the since already covered
        // the record, the second gives the date of the mark. Another field needed there must be
        // added here too.
        for (const char* name : {"APP_LOTW_RXQSL", "QSLRDATE"})
            if (auto it = qso.fields.find(name); it != qso.fields.end()) slim.fields.emplace(name, std::move(it->second));
        r.minute_only = minute_only;
        out_.query_since.push_back(since_);
    }
    void skipped(adif::Skipped skipped) override {
        unreadable_.push_back(skipped.call ? *skipped.call + ": " + skipped.reason : std::move(skipped.reason));
    }

private:
    Reports& out_;
    std::vector<std::string>& unreadable_;
    const std::optional<std::string>& since_;
};

void write_texts(json::Writer& w, std::string_view name, const std::vector<std::string>& texts) {
    w.key(name);
    w.begin_array();
    for (const std::string& t : texts) w.string(t);
    w.end_array();
}

template <class T>
void write_list(json::Writer& w, std::string_view name, const std::vector<T>& list) {
    w.key(name);
    w.begin_array();
    for (const T& item : list) item.write(w);
    w.end_array();
}

}  // namespace

std::string host() { return http::endpoint_host(http::LOTW_ENDPOINT, KELVORN_LOTW_HOST); }

std::string Web::report(std::string_view login, std::string_view password, std::string_view since) {
    // Covers a caller that passes no date; receive already passes EVERYTHING itself.
    const std::string_view query_since = since.empty() ? EVERYTHING : since;
    const std::string head = "https://" + host() + "/lotwuser/lotwreport.adi?login=";
    const std::string_view password_key = "&password=";
    const std::string tail = "&qso_query=1&qso_qsl=yes&qso_qsldetail=yes&qso_qslsince=" + http::form_encode(query_since);
    const std::string encoded_login = http::form_encode(login);
    // The exact length of the address without its NUL. The copies below check no bounds, so every
    // piece they write must be counted here, the password by its encoded size.
    const std::size_t size = head.size() + encoded_login.size() + password_key.size() +
                             http::form_encoded_size(password) + tail.size();
    // The address holds the password: it lives only in a wiped buffer, with
    // the NUL the transport needs after it.
    base::SecretBuffer url(size + 1);
    char* out = reinterpret_cast<char*>(url.data());
    out = std::copy(head.begin(), head.end(), out);
    out = std::copy(encoded_login.begin(), encoded_login.end(), out);
    out = std::copy(password_key.begin(), password_key.end(), out);
    out = http::form_encode_to(password, out);
    out = std::copy(tail.begin(), tail.end(), out);
    *out = 0;

    http::Exchange e;
    // The view stops before the NUL, which stays in the buffer right behind it.
    e.url = http::TerminatedText::before_nul(url.view().substr(0, size));
    e.timeout = REPORT_TIME;
    e.connect_timeout = CONNECT_TIME;
    e.max_bytes = REPORT_LIMIT;
    http::Report r = http::transfer(e);
    // The status first: a refused answer is told by it, whatever its size.
    if (r.refused_status || (r.status_seen && r.error.empty() && !r.over_cap && (r.status < 200 || r.status > 299)))
        throw Error(i18n::format("LoTW odpowiedział błędem {}.", "LoTW answered with error {}.",
                                 http::status_text(r.status)));
    // Comes before the general error check, so an oversized answer gets its own message instead of
    // the unreachable one.
    if (r.over_cap) throw kelvorn::fault("LoTW answer too large");
    // Whatever else failed is told without its cause: nothing built from the
    // address reaches a message.
    if (!r.error.empty() || !r.status_seen) throw unreachable();
    // The returned text is valid UTF-8 either way; the lossy conversion is made only for a body
    // that is not.
    if (base::valid_utf8(r.body)) return std::move(r.body);
    return base::lossy_utf8(r.body);
}

// Reads one ADIF field by hand. With "<APP_LoTW_LASTQSL:19>2024-05-01 12:34:56" the specifier is
// "19", and the 19 bytes after '>' are the value. Anything malformed gives nothing, and receive
// then leaves that account's since alone.
std::optional<std::string> last_reported(std::string_view report) {
    const std::size_t eoh = find_nocase(report, "<eoh>");
    if (eoh == std::string_view::npos) return std::nullopt;
    // Cut at the header's end, so a field of that name inside a record is not taken.
    const std::string_view header = report.substr(0, eoh);
    constexpr std::string_view FIELD = "<app_lotw_lastqsl:";
    const std::size_t at = find_nocase(header, FIELD);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = header.substr(at + FIELD.size());
    const std::size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    const std::string_view specifier = rest.substr(0, gt);
    // Drops an optional type after the length: "19:S" gives "19". Without a colon find returns
    // npos and substr keeps the whole specifier.
    std::string_view digits = unicode::trim(specifier.substr(0, specifier.find(':')));
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::size_t length = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops before the multiplication can overflow on a long run of digits. With 50 bytes
        // left, a length above 510 ends the loop at the next digit.
        if (length > (rest.size() + 1) * 10) return std::nullopt;  // far past the header already
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    const std::size_t begin = gt + 1;
    // begin is at most rest.size(), since gt is a position inside rest, so the subtraction cannot
    // wrap; adding length to begin instead could.
    if (length > rest.size() - begin) return std::nullopt;
    const std::size_t end = begin + length;
    // The length counts bytes, so a wrong one can cut through a multi-byte character. Both ends
    // must fall on a character boundary.
    if (length > 0 && continuation(rest[begin])) return std::nullopt;
    if (end < rest.size() && continuation(rest[end])) return std::nullopt;
    const std::string_view value = unicode::trim(rest.substr(begin, length));
    // 19 bytes is the length of "YYYY-MM-DD HH:MM:SS"; a shorter value such as a bare date is
    // accepted too.
    if (value.empty() || value.size() > 19) return std::nullopt;
    return std::string(value);
}

// The key under which the pairing compares a record with a contact. `base` loosens only the worked
// call; the station is reduced to its base call in both cases. A submode that is not blank decides
// the mode group instead of the mode.
std::array<std::string, 4> slot_by(const model::Qso& qso, bool base) {
    const std::string_view submode = unicode::trim(qso.submode);
    return {claim::base_call(qso.station_callsign),
            base ? claim::base_call(qso.call) : unicode::ascii_upper(unicode::trim(qso.call)),
            unicode::ascii_lower(unicode::trim(qso.band)),
            std::string(bands::slot_group(submode.empty() ? std::string_view(qso.mode) : std::string_view(qso.submode)))};
}

void Loose::write(json::Writer& w) const {
    w.begin_object();
    w.member("lotw_call", lotw_call);
    w.member("logged_call", logged_call);
    w.member("start_utc", start_utc);
    w.member("band", band);
    w.member("mode", mode);
    w.end_object();
}

// Keys go out in the order of the struct's fields, not ascending; received_value is the form with
// sorted keys.
void Received::write(json::Writer& w) const {
    w.begin_object();
    w.key("confirmations");
    w.u64(confirmations);
    w.key("confirmed");
    w.u64(confirmed);
    w.key("already");
    w.u64(already);
    write_texts(w, "unreadable", unreadable);
    write_list(w, "unpaired", unpaired);
    write_list(w, "loose", loose);
    write_list(w, "ambiguous", ambiguous);
    w.end_object();
}

json::Value received_value(const Received& received) { return json::to_value(received); }

// Appends to `out` and `unreadable`, so one call per account gathers all reports into the same
// lists.
void read_report(std::string_view text, std::string_view login, const std::optional<std::string>& since,
                 Reports& out, std::vector<std::string>& unreadable) {
    SlimRecords sink(out, unreadable, since);
    (void)adif::parse_into(text, login, false, sink);
}

// Needs one query_since entry per record. Each record ends in exactly one group: seen before,
// unpaired, ambiguous, already confirmed or newly confirmed.
Paired pair_reports(const Reports& reports, const Views& views, std::string_view today) {
    const std::vector<confirmation_match::ServiceRecord>& records = reports.records;
    // The candidates in id order, paired where the views hold them: a copy of
    // every contact's keyed texts would cost more than the pairing reads.
    std::vector<const model::QsoView*> local;
    // Parallel to `local`: a position in a match indexes both, so a contact must be added to both
    // or to neither.
    std::vector<const model::Qso*> contacts;
    local.reserve(views.by_id.size());
    contacts.reserve(views.by_id.size());
    for (const model::QsoView* view : views.by_id) {
        if (view->deleted || view->conflict) continue;
        const model::Qso* qso = view->qso();
        if (!qso) continue;
        local.push_back(view);
        contacts.push_back(qso);
    }
    const std::vector<confirmation_match::Match> matches =
        confirmation_match::pair(std::span<const confirmation_match::ServiceRecord>(records),
                                 std::span<const model::Qso* const>(contacts), TOLERANCE_SECONDS, &slot_by);

    // Today without its dashes, "2024-05-01" to "20240501", the form the LOTW_QSLRDATE field
    // takes.
    std::string compact;
    for (char c : today)
        if (c != '-') compact += c;

    Paired out;
    Received& rec = out.received;
    // Keyed by contact id, which gives the corrections their id order and lets a second record for
    // the same contact be noticed.
    std::map<base::Uuid, std::pair<const model::QsoView*, model::Qso>> changes;
    std::uint64_t seen_before = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const model::Qso& record = records[i].qso;
        const std::optional<std::string>& since = reports.query_since[i];
        // True when LoTW received the record no later than the since of its query, so an earlier
        // download could have brought it. The comparison is by text: equal times count as before,
        // while "2024-05-01 08:00:00" is later than a bare "2024-05-01". Without a since or the
        // field it stays false.
        bool before = false;
        if (since) {
            auto it = record.fields.find("APP_LOTW_RXQSL");
            before = it != record.fields.end() && !(std::string_view(unicode::trim(it->second)) > *since);
        }
        const auto& outcome = matches[i].outcome;
        if (std::holds_alternative<confirmation_match::Match::Unpaired>(outcome)) {
            if (before) ++seen_before;
            else rec.unpaired.push_back({record.station_callsign, record.call, record.start_utc, record.band,
                                         shown_mode(record)});
        } else if (const auto* c = std::get_if<confirmation_match::Match::Candidates>(&outcome)) {
            // Full contact copies are made only here, for the positions the match lists. An
            // ambiguous record is reported even when it is `before`, since it still awaits a
            // decision.
            std::vector<std::pair<base::Uuid, model::Qso>> candidates;
            candidates.reserve(c->positions.size());
            for (std::size_t p : c->positions) candidates.emplace_back(local[p]->id, *contacts[p]);
            rec.ambiguous.push_back(confirmation_match::ambiguous(record, candidates, c->total));
        } else {
            const auto& paired = std::get<confirmation_match::Match::Paired>(outcome);
            const model::QsoView* view = local[paired.position];
            const model::Qso& contact = *view->qso();
            // Already marked in the log, or marked by an earlier record of this same run; the
            // contact gets no second correction.
            if (confirmed_mark(contact) || changes.contains(view->id)) {
                if (before) ++seen_before;
                else ++rec.already;
                continue;
            }
            // Works on a copy, because the view belongs to the caller and may be shared.
            model::Qso corrected = contact;
            corrected.fields["LOTW_QSL_RCVD"] = "Y";
            const std::string date = field_of(record, "QSLRDATE");
            // A QSLRDATE that is missing or not eight plain digits is replaced by today's date.
            corrected.fields["LOTW_QSLRDATE"] = eight_digits(date) ? date : compact;
            // A contact matched only by base call is still confirmed; it is listed as well so that
            // the user can check the two calls.
            if (paired.by_base)
                rec.loose.push_back({record.call, contact.call, contact.start_utc, contact.band, shown_mode(contact)});
            changes.emplace(view->id, std::make_pair(view, std::move(corrected)));
        }
    }
    // Equals confirmed, already, unpaired and ambiguous added together: 10 records with 3 seen
    // before give 7. Each record raises seen_before at most once, so this cannot wrap. Unreadable
    // records are not included.
    rec.confirmations = records.size() - seen_before;
    rec.confirmed = changes.size();
    // ISO times sort as text; the stable sort keeps report order among equal times.
    auto newest_first = [](const auto& a, const auto& b) { return a.start_utc > b.start_utc; };
    std::stable_sort(rec.unpaired.begin(), rec.unpaired.end(), newest_first);
    std::stable_sort(rec.loose.begin(), rec.loose.end(), newest_first);
    out.changes.reserve(changes.size());
    for (auto& [id, entry] : changes)
        out.changes.push_back({id, entry.first->heads(), model::Change::put(std::move(entry.second))});
    return out;
}

Received receive(store::Store& store, Http& transport, const ViewSource& views, std::string_view today,
                 bool everything, const store::Progress& progress, const store::BatchSteps& steps) {
    // A snapshot from before the downloads, compared with the stored accounts again at the end.
    // With no account it fails before any request is made.
    const Accounts start = accounts(store);
    if (start.empty())
        throw Error(i18n::text("Najpierw dodaj konto LoTW w Ustawieniach → Potwierdzenia → LoTW.",
                               "Add a LoTW account first in Settings → Confirmations → LoTW."));

    Reports records;
    std::vector<std::string> unreadable;
    std::map<std::string, std::string> newest;
    // An error in any account leaves the function before anything is written, so the reports
    // already read are dropped and no since moves.
    for (const auto& [login, account] : start) {
        std::string text;
        {
            // Declared inside the block so that the password is gone before the next account's
            // turn.
            const base::SecretBuffer password =
                secure_store::read_password(*store.secure_store(), account.secret, "LoTW (" + login + ")");
            if (!base::valid_utf8(password.view()))
                throw kelvorn::fault(fmt::format("invalid UTF-8 sequence at byte {}", base::first_invalid_utf8(password.view())));
            // Empty when the whole history is wanted. The query then uses EVERYTHING, and
            // pair_reports treats no record as seen before.
            const std::optional<std::string> since =
                everything || account.since.empty() ? std::nullopt : std::optional<std::string>(account.since);
            text = transport.report(login, password.view(), since ? std::string_view(*since) : EVERYTHING);
            // A report has an ADIF header; an answer without its end mark is taken as a refused
            // login, even though the HTTP status was good.
            if (find_nocase(text, "<eoh>") == std::string::npos)
                throw Error(i18n::format("LoTW nie przyjął loginu {} albo hasła. Sprawdź je w Ustawieniach → "
                                         "Potwierdzenia → LoTW.",
                                         "LoTW did not accept the login {} or the password. Check them in "
                                         "Settings → Confirmations → LoTW.",
                                         login));
            if (auto last = last_reported(text)) newest[login] = std::move(*last);
            read_report(text, login, since, records, unreadable);
        }
        // The report text goes as soon as it is read.
        std::string().swap(text);
    }

    // The temporary Views lives until the call returns, which covers the pointers pair_reports
    // takes from it.
    Paired paired = pair_reports(records, views(), today);
    // Frees the records before the batch write, which no longer needs them.
    records = Reports{};
    paired.received.unreadable = std::move(unreadable);
    if (!paired.changes.empty()) store.change_contacts_with(std::move(paired.changes), progress, steps);

    // One ambiguous record holds back every account's since, so that the next download brings it
    // again; moving on would leave it outside the query.
    if (!newest.empty() && paired.received.ambiguous.empty()) {
        // Read again under the write lock: an account set or removed while the
        // reports came keeps its new state, and only a since moves.
        sqlite::Transaction tx(store.connection());
        Accounts now = accounts(store);
        bool moved = false;
        for (const auto& [login, date] : newest) {
            auto it = now.find(login);
            // configure makes a new entry for each password, so a different secret means the
            // account was set again meanwhile. start.at cannot throw, because the logins in
            // `newest` come from `start`.
            if (it == now.end() || it->second.secret != start.at(login).secret) continue;
            // Compared as text and only forward: an empty since is below any date, and an older
            // report date never pulls it back.
            if (date > it->second.since) {
                it->second.since = date;
                moved = true;
            }
        }
        if (moved) store::set_meta(store.connection(), ACCOUNTS_KEY, now);
        tx.commit();
    }
    return std::move(paired.received);
}

}  // namespace kelvorn::lotw
