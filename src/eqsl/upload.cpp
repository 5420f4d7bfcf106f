/*
 * Uploads contacts to eQSL and marks those it took as sent. The contacts are chosen by account,
 * written as ADIF records and posted in batches; the answer is read line by line into counts and
 * problems, and a batch whose counts fall short is sent again one record at a time. The store is
 * written once, after the last upload, so an exception on the way leaves every contact unmarked.
 * The request helpers here also serve the inbox download. Text quoted from an answer has the
 * password masked before it reaches a message or result.
 */
#include <algorithm>
#include <chrono>
#include <map>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "eqsl/eqsl.hpp"
#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::eqsl {

namespace {

// Covers one request. A batch that is repeated record by record makes one more request per record,
// each with its own limit.
constexpr std::chrono::milliseconds UPLOAD_TOTAL_LIMIT{120'000};
constexpr std::chrono::milliseconds UPLOAD_CONNECT_LIMIT{15'000};

std::string lower(std::string_view text) { return unicode::ascii_lower(text); }

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

Error login_refused() {
    return Error(i18n::text(
        "eQSL nie przyjął nazwy użytkownika lub hasła. Sprawdź je w Ustawieniach → Potwierdzenia → eQSL.",
        "eQSL did not accept the user name or password. Check them in Settings → Confirmations → eQSL."));
}

Error no_account() {
    return Error(i18n::text("Najpierw dodaj konto eQSL w Ustawieniach → Potwierdzenia → eQSL.",
                            "Add an eQSL account first in Settings → Confirmations → eQSL."));
}

// The answer with its line breaks as line feeds and its markup gone.
std::string plain_text(std::string_view answer) {
    std::string out;
    out.reserve(answer.size());
    std::size_t i = 0;
    while (i < answer.size()) {
        const char c = answer[i];
        // Only BR, br and br/ tags become line feeds, which read needs to tell lines apart. Other
        // tags vanish without leaving a space.
        if (c == '<') {
            const std::string_view rest = answer.substr(i);
            if (rest.starts_with("<BR>") || rest.starts_with("<br>")) {
                out += '\n';
                i += 4;
                continue;
            }
            if (rest.starts_with("<br/>")) {
                out += '\n';
                i += 5;
                continue;
            }
            // Markup runs to the next '>'; an unclosed one to the end.
            const std::size_t close = answer.find('>', i);
            // Everything after an unclosed bracket is lost, and the text gathered so far is
            // returned.
            if (close == std::string_view::npos) break;
            i = close + 1;
            continue;
        }
        if (c != '>') out += c;
        ++i;
    }
    return out;
}

// The first run of ASCII digits that fits in 64 bits.
std::optional<std::uint64_t> first_number(std::string_view text) {
    // For "3 out of 5" the result is 3. A run too large for 64 bits is passed over whole and the
    // search goes on behind it.
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t n = 0;
        bool fits = true;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            const auto d = static_cast<std::uint64_t>(text[i] - '0');
            // Tests before multiplying, as n * 10 + d would wrap around silently. The loop still
            // consumes the remaining digits, so the tail of an oversized run is not taken for a
            // number of its own.
            if (n > (UINT64_MAX - d) / 10) fits = false;
            if (fits) n = n * 10 + d;
        }
        if (fits) return n;
    }
    return std::nullopt;
}

// Replaces from left to right without looking at the inserted text again: with "aa" replaced by
// "***", "aaa" becomes "***a".
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty search text matches everywhere without moving forward, so the loop would not end.
    if (what.empty()) return;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, at - from);
        out += with;
        from = at + what.size();
    }
    // A match always moves from past zero, so zero means nothing was found and the text can stay
    // as it is.
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

void field_of(std::string& out, const model::Qso& q, std::string_view name, std::string_view field) {
    const auto it = q.fields.find(std::string(field));
    if (it != q.fields.end()) adif::adi_field(out, name, it->second);
}

// Only Y, in either case, counts as sent; any other value leaves the contact waiting.
bool marked_sent(const model::Qso& q) {
    const auto it = q.fields.find("EQSL_QSL_SENT");
    if (it == q.fields.end()) return false;
    const std::string_view v = unicode::trim(it->second);
    return v == "Y" || v == "y";
}

// Whether the account key of `station` is `key`, without building it: the
// count runs over every contact of the log each time the status asks.
bool has_key(std::string_view station, std::string_view key) noexcept {
    // The key must already be in upper case and without hyphens, as only the station is converted
    // here. The station "ab-1c" matches the key AB1C.
    const std::string_view trimmed = unicode::trim(station);
    std::size_t k = 0;
    for (char c : trimmed) {
        if (c == '-') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // The length is tested first, so a station longer than the key never reads past its end.
        if (k == key.size() || key[k] != c) return false;
        ++k;
    }
    // The whole key must be used up: AB1 does not match AB1C.
    return k == key.size();
}

// Walks the contacts that may be sent: live, selected, not marked sent. Calls
// `take(view, qso, user)` with the account's user name, or null for none.
template <class Take>
void walk(const Accounts& accounts, std::span<const model::QsoView* const> views,
          const std::optional<std::vector<base::Uuid>>& ids, Take&& take) {
    // A sorted copy for the binary search, leaving the caller's order alone. Without ids every
    // contact is considered; with an empty list none is.
    std::vector<base::Uuid> chosen;
    if (ids) {
        chosen = *ids;
        std::sort(chosen.begin(), chosen.end());
    }
    // The account keys once, not once per contact.
    std::vector<std::pair<std::string, const std::string*>> keys;
    // Keeps pointers to the names inside accounts, so the user handed to take is valid only as
    // long as accounts is.
    for (const auto& [user, account] : accounts) keys.emplace_back(account_key(user), &user);
    for (const model::QsoView* v : views) {
        if (ids && !std::binary_search(chosen.begin(), chosen.end(), v->id)) continue;
        const model::Qso* q = v->qso();
        if (!q || marked_sent(*q)) continue;
        const std::string* user = nullptr;
        // The first account with a matching key wins. Without a match user stays null and take is
        // still called, which is how callers count contacts of other stations.
        for (const auto& [k, u] : keys)
            if (has_key(q->station_callsign, k)) {
                user = u;
                break;
            }
        take(*v, *q, user);
    }
}

}  // namespace

std::string site() { return "https://" + http::eqsl_host(); }

Error unreachable() {
    return Error(i18n::text("Nie można połączyć się z eQSL. Spróbuj ponownie.", "Cannot connect to eQSL. Try again."));
}

// Runs a request and returns its text, or throws. The size cap and its handling are set here,
// replacing whatever the caller put in the request.
std::string body(http::Exchange request, std::size_t cap) {
    request.max_bytes = cap;
    request.over_cap = http::OverCap::fail;
    request.accept = nullptr;
    http::Report r = http::transfer(request);
    // Reads r only when called, so the message carries the status of the finished transfer.
    const auto refused = [&] {
        return Error(i18n::format("eQSL odpowiedział błędem {}.", "eQSL answered with error {}.",
                                  http::status_text(r.status)));
    };
    // The status decides before the size, and both before a failure of the
    // transport, which they caused.
    if (r.refused_status) throw refused();
    if (r.over_cap) throw kelvorn::fault("eQSL answer too large");
    if (!r.error.empty()) throw unreachable();
    if (r.status < 200 || r.status > 299) throw refused();
    // Text that is not valid UTF-8 is converted and not refused, so an odd byte in an answer does
    // not lose the rest.
    if (base::valid_utf8(r.body)) return std::move(r.body);
    return base::lossy_utf8(r.body);
}

// The prefix has 8 characters and a UUID without hyphens 32, which makes 40 and stays under the 70
// a multipart boundary may have.
std::string boundary_of(const base::Uuid& uuid) {
    std::string out = "kelvorn-";
    for (char c : uuid.text())
        if (c != '-') out += c;
    return out;
}

base::SecretBuffer multipart(std::string_view boundary, std::string_view user, std::string_view password,
                             std::string_view file) {
    // Three form parts: user, password and file. The blank line after each header and the closing
    // two hyphens are part of the format. The password goes in unencoded, unlike in the inbox
    // address.
    const std::string_view parts[] = {
        "--", boundary, "\r\n", "Content-Disposition: form-data; name=\"EQSL_USER\"\r\n\r\n", user, "\r\n",
        "--", boundary, "\r\n", "Content-Disposition: form-data; name=\"EQSL_PSWD\"\r\n\r\n", password, "\r\n",
        "--", boundary, "\r\n",
        "Content-Disposition: form-data; name=\"Filename\"; filename=\"kelvorn.adi\"\r\n"
        "Content-Type: text/plain\r\n\r\n",
        file, "\r\n", "--", boundary, "--\r\n"};
    // The size is known before the buffer is made, so the password is written once and never left
    // behind in an outgrown block.
    std::size_t size = 0;
    for (std::string_view p : parts) size += p.size();
    base::SecretBuffer out(size);
    char* at = reinterpret_cast<char*>(out.data());
    for (std::string_view p : parts) at = std::copy(p.begin(), p.end(), at);
    return out;
}

std::string Web::upload(std::string_view user, std::string_view password, std::string_view file) {
    // Kept in a variable because the body and the Content-Type header must name the same boundary.
    const std::string boundary = boundary_of(boundary_());
    // The only copy of the password on its way out; libcurl sends it in place.
    const base::SecretBuffer content = multipart(boundary, user, password, file);
    const std::string url = site() + "/qslcard/ImportADIF.cfm";
    http::Exchange e;
    e.method = http::Method::post;
    e.url = http::TerminatedText(url);
    // Only a view, so content has to stay alive until body returns.
    e.body = content.view();
    e.headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
    e.timeout = UPLOAD_TOTAL_LIMIT;
    e.connect_timeout = UPLOAD_CONNECT_LIMIT;
    return body(std::move(e), ANSWER_CAP);
}

namespace {

// Every copy of the password in `text`, as typed and form-encoded, as "***".
void mask(std::string& text, std::string_view password) {
    if (password.empty()) return;
    replace_all(text, password, "***");
    // An answer may echo the password in encoded form, such as a%26b for a&b. If encoding changes
    // nothing, the first pass has already covered it.
    base::SecretBuffer encoded(http::form_encoded_size(password));
    http::form_encode_to(password, reinterpret_cast<char*>(encoded.data()));
    if (encoded.view() != password) replace_all(text, encoded.view(), "***");
}

}  // namespace

// Masks before cutting: a cut through the password would leave a piece that the mask no longer
// recognises.
std::string quoted(std::string_view text, std::string_view password) {
    std::string out(text);
    mask(out, password);
    if (out.size() <= QUOTE_LIMIT) return out;
    return unicode::cut_marked(out, QUOTE_LIMIT);
}

// Turns an answer into counts and problems. It throws on an error line and when no result line
// with a number was found.
Reading read(std::string_view answer, std::string_view password) {
    // Masked before the markup goes: a password holding "<…>" would lose that
    // part first and then pass the mask in pieces.
    std::string masked(answer);
    mask(masked, password);
    const std::string text = plain_text(masked);
    Reading reading;
    bool understood = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        // Without a line feed nl is npos, so substr takes the last line whole.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        line = unicode::trim(line);
        if (line.empty()) continue;
        const std::string low = lower(line);
        // The first error line ends the reading. Wording about the user or password becomes the
        // login message; any other is quoted.
        if (low.starts_with("error")) {
            if (contains(low, "no match on eqsl_user") || contains(low, "password")) throw login_refused();
            throw Error("eQSL: " + quoted(line, password));
        }
        if (low.starts_with("result:")) {
            // Skips the seven characters of "result:", then takes the first number: "Result: 3 out
            // of 5" gives 3. A result line without a number does not count as understood, and a
            // later one with a number replaces an earlier one.
            if (const std::optional<std::uint64_t> n = first_number(std::string_view(line).substr(7))) {
                reading.added = *n;
                reading.result_line = quoted(line, password);
                understood = true;
            }
            continue;
        }
        // Keeps the first line that is neither an error nor a result; send falls back on it as the
        // reason for a rejection.
        if (reading.first_other.empty()) reading.first_other = quoted(line, password);
        if (contains(low, "bad record") || low.starts_with("warning")) {
            // Duplicate is tested first, so a bad record reported as a duplicate is not a problem.
            // A warning with neither word is not counted, and send notices it by the short count.
            if (contains(low, "duplicate"))
                ++reading.duplicates;
            else if (contains(low, "bad"))
                reading.problems.push_back(quoted(line, password));
        }
    }
    // Throwing here leaves send before its only write to the store.
    if (!understood)
        throw Error(i18n::text(
            "eQSL odpowiedział czymś, czego kelvorn nie rozumie. Nic nie oznaczono jako wysłane.",
            "eQSL answered with something kelvorn does not understand. Nothing was marked as sent."));
    return reading;
}

// Writes one contact as an ADIF record, ending with the EOR tag that lets file simply join
// records.
std::string record(const model::Qso& q, std::string_view nickname) {
    std::string out;
    adif::adi_contact_key(out, q);
    adif::adi_field(out, "RST_SENT", q.rst_sent);
    const auto swl = q.fields.find("SWL");
    // For a contact with SWL set to Y the received report is left out.
    const bool listening = swl != q.fields.end() && (swl->second == "Y" || swl->second == "y");
    if (!listening) adif::adi_field(out, "RST_RCVD", q.rst_rcvd);
    field_of(out, q, "PROP_MODE", "PROP_MODE");
    field_of(out, q, "SAT_NAME", "SAT_NAME");
    field_of(out, q, "SAT_MODE", "SAT_MODE");
    adif::adi_field(out, "APP_EQSL_QTH_NICKNAME", nickname);
    out += "<EOR>\n";
    return out;
}

std::string file(std::span<const std::string> records) {
    // The 7 is the length of the program name after it, so the two must change together. The EOH
    // tag ends the header; records start behind it.
    std::string out = "kelvorn eQSL upload\n<PROGRAMID:7>kelvorn<EOH>\n";
    std::size_t size = out.size();
    for (const std::string& r : records) size += r.size();
    out.reserve(size);
    for (const std::string& r : records) out += r;
    return out;
}

// Collects the contacts to send, each copied together with its heads at this moment. Those without
// an account are only counted.
Pending pending(const Accounts& accounts, std::span<const model::QsoView* const> views,
                const std::optional<std::vector<base::Uuid>>& ids) {
    Pending out;
    walk(accounts, views, ids, [&](const model::QsoView& v, const model::Qso& q, const std::string* user) {
        if (!user) {
            ++out.other_station;
            return;
        }
        out.contacts.push_back(PendingContact{v.id, v.heads(), q});
    });
    // Oldest first; contacts with equal start times keep the order of the views.
    std::stable_sort(out.contacts.begin(), out.contacts.end(),
                     [](const PendingContact& a, const PendingContact& b) { return a.qso.start_utc < b.qso.start_utc; });
    return out;
}

// Uses the same walk as pending, so the first number equals what a send without ids would take,
// but no contact is copied.
std::pair<std::uint64_t, std::uint64_t> waiting(const Accounts& accounts,
                                                std::span<const model::QsoView* const> views) {
    std::uint64_t waiting = 0, other = 0;
    walk(accounts, views, std::nullopt,
         [&](const model::QsoView&, const model::Qso&, const std::string* user) { ++(user ? waiting : other); });
    return {waiting, other};
}

// Uploads in batches per account, then marks the accepted contacts in one write.
Outcome send(store::Store& store, Http& transport, std::span<const model::QsoView* const> views,
             const std::optional<std::vector<base::Uuid>>& ids, std::string_view today,
             const store::Progress& progress, const store::BatchSteps& steps) {
    const Accounts list = accounts(store);
    if (list.empty()) throw no_account();
    Pending work = pending(list, views, ids);
    Outcome outcome;
    outcome.other_station = work.other_station;

    // Pending order within each account, accounts by user name.
    std::map<std::string, std::vector<std::size_t>> groups;
    // The result is dereferenced unchecked because pending kept only contacts that matched an
    // account. The groups hold positions, so work.contacts must not be reordered from here on.
    for (std::size_t i = 0; i < work.contacts.size(); ++i)
        groups[*account_for(list, work.contacts[i].qso.station_callsign)].push_back(i);
    const std::size_t total = work.contacts.size();
    // Counts contacts dealt with, rejected ones included, and not only those eQSL took.
    const auto report = [&](std::size_t done) {
        if (progress) progress(store::Stage::sign, done, total);
    };

    std::vector<std::size_t> taken;
    std::size_t done = 0;
    for (const auto& [user, members] : groups) {
        const Account& account = list.at(user);
        const base::SecretBuffer password = password_of(store, user, account);
        const std::string_view pw = password.view();
        for (std::size_t start = 0; start < members.size(); start += BATCH) {
            // The last batch may be shorter: one contact more than two full batches gives a third
            // upload with a single record.
            const std::size_t end = std::min(members.size(), start + BATCH);
            report(done);
            std::vector<std::string> records;
            records.reserve(end - start);
            for (std::size_t k = start; k < end; ++k)
                records.push_back(record(work.contacts[members[k]].qso, account.nickname));
            // An exception here ends the whole send, and batches already uploaded stay unmarked.
            const Reading batch = read(transport.upload(user, pw, file(records)), pw);
            // eQSL's own numbers must cover the batch: an unrecognised warning
            // or a short count sends it again record by record.
            outcome.added += batch.added;
            outcome.duplicates += batch.duplicates;
            // Of 10 records, 8 added and 2 duplicates cover the batch; 8 and 1 do not, and neither
            // does any problem line.
            if (batch.problems.empty() && batch.added + batch.duplicates >= records.size()) {
                for (std::size_t k = start; k < end; ++k) taken.push_back(members[k]);
            } else {
                // The batch's counts stay: eQSL took its good records then, and
                // their lone uploads now answer with duplicate warnings.
                for (std::size_t k = start; k < end; ++k) {
                    const PendingContact& c = work.contacts[members[k]];
                    // records holds this batch alone, hence the index k - start.
                    const Reading lone =
                        read(transport.upload(user, pw, file(std::span<const std::string>(&records[k - start], 1))), pw);
                    if (lone.problems.empty() && (lone.added >= 1 || lone.duplicates >= 1)) {
                        // Only additions are summed here. If the batch added 3, their lone uploads
                        // come back as duplicates and the total stays 3.
                        outcome.added += lone.added;
                        taken.push_back(members[k]);
                    } else {
                        // The most telling line first: a named problem, then any other remark,
                        // then the bare result.
                        const std::string& reason = !lone.problems.empty()  ? lone.problems.front()
                                                    : !lone.first_other.empty() ? lone.first_other
                                                                                : lone.result_line;
                        outcome.rejected.push_back(Rejected{c.id, c.qso.call, reason});
                    }
                }
            }
            done += end - start;
        }
    }
    report(total);
    // Counts and rejections are already in the outcome, so without an accepted contact no write is
    // needed.
    if (taken.empty()) return outcome;

    std::string compact(today);
    std::erase(compact, '-');
    std::vector<store::Store::ContactChange> items;
    items.reserve(taken.size());
    for (std::size_t i : taken) {
        // The contact is moved out below. That is fine because each position enters taken at most
        // once: groups do not overlap, and a batch adds a contact through one branch only.
        PendingContact& c = work.contacts[i];
        // This is the mark that marked_sent looks for, so the next send passes the contact over.
        c.qso.fields.insert_or_assign("EQSL_QSL_SENT", "Y");
        c.qso.fields.insert_or_assign("EQSL_QSLSDATE", compact);
        // The heads are those read before the uploads, belonging to the contact as it was sent.
        items.push_back(store::Store::ContactChange{c.id, std::move(c.heads), model::Change::put(std::move(c.qso))});
    }
    store.change_contacts_with(std::move(items), progress ? progress : store::Progress(store::quiet), steps);
    return outcome;
}

void Rejected::write(json::Writer& w) const {
    w.begin_object();
    w.member("id", id.to_string());
    w.member("call", call);
    w.member("reason", reason);
    w.end_object();
}

void Outcome::write(json::Writer& w) const {
    w.begin_object();
    w.key("added");
    w.u64(added);
    w.key("duplicates");
    w.u64(duplicates);
    w.key("rejected");
    w.begin_array();
    for (const Rejected& r : rejected) r.write(w);
    w.end_array();
    w.key("other_station");
    w.u64(other_station);
    w.end_object();
}

}  // namespace kelvorn::eqsl
