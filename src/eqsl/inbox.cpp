/*
 * Downloads the confirmations waiting in each account's inbox, pairs them with logged contacts and
 * stores the matches. One inbox takes two requests: the first returns a page naming an ADIF file,
 * and the second fetches that file once its address has been resolved and checked against the
 * site. The order in receive matters: all downloads, then the contact views, then pairing, then a
 * single write, so a failed download throws before that write. Pairing refers to contacts by
 * position in the candidate list, which must therefore keep its order until the changes are built.
 * The page address carries the password, hence the wiped buffers along the way.
 */
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "adif/adif.hpp"
#include "bands/bands.hpp"
#include "base/error.hpp"
#include "claim/claim.hpp"
#include "eqsl/eqsl.hpp"
#include "i18n/i18n.hpp"
#include "model/event.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::eqsl {

namespace {

// Applies to one request, so an inbox that needs both its page and its file may take twice this.
constexpr std::chrono::milliseconds TOTAL_LIMIT{120'000};
constexpr std::chrono::milliseconds CONNECT_LIMIT{15'000};

Error no_file() {
    return Error(i18n::text("eQSL nie podał pliku z potwierdzeniami. Spróbuj ponownie za chwilę.",
                            "eQSL did not give the file of confirmations. Try again in a moment."));
}

Error disallowed() {
    return Error(i18n::text("eQSL podał niedozwolony adres pliku z potwierdzeniami.",
                            "eQSL gave a disallowed address for the confirmations file."));
}

// `text` copied into a wiped buffer with a NUL after it, as libcurl takes it.
base::SecretBuffer terminated(std::string_view text) {
    base::SecretBuffer out(text.size() + 1);
    std::copy(text.begin(), text.end(), reinterpret_cast<char*>(out.data()));
    out.data()[text.size()] = 0;
    return out;
}

// The buffer must hold at least the NUL, since its last byte is cut off without looking. The view
// borrows from the buffer and must not outlive it.
std::string_view before_nul(const base::SecretBuffer& buffer) {
    return buffer.view().substr(0, buffer.size() - 1);
}

// The byte right after the view must be a NUL, so pass only what before_nul returns.
http::Exchange get(std::string_view url_before_nul) {
    http::Exchange e;
    e.method = http::Method::get;
    e.url = http::TerminatedText::before_nul(url_before_nul);
    e.timeout = TOTAL_LIMIT;
    e.connect_timeout = CONNECT_LIMIT;
    return e;
}

// Lets a unique_ptr free the handle on each of the many throws in inbox_file.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed address; none when the address has none.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    // libcurl allocates the string, so it is copied and then given back with curl_free. Any error
    // counts as an absent part, not only a part that is missing.
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::string upper_trimmed(std::string_view text) { return unicode::ascii_upper(unicode::trim(text)); }

// The submode when there is one, else the mode.
const std::string& shown_mode(const model::Qso& q) { return q.submode.empty() ? q.mode : q.submode; }

// Checks the form and not the calendar: 20240131 passes, 2024-01-31 does not.
bool eight_digits(const std::string& text) {
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Cuts each parsed record down to what pairing and the correction need and appends it as a card.
// It holds references, so the user name and the card list must outlive it.
class CardSink final : public adif::Sink {
public:
    CardSink(const std::string& user, std::vector<Card>& cards) : user_(user), cards_(cards) {}
    void qso(model::Qso&& q, bool minute_only) override {
        Card card;
        model::Qso& slim = card.qso;
        // Taken from the account and not from the record, because slot_by builds the account part
        // of its key from this field.
        slim.station_callsign = user_;
        slim.call = std::move(q.call);
        slim.start_utc = std::move(q.start_utc);
        slim.band = std::move(q.band);
        slim.mode = std::move(q.mode);
        slim.submode = std::move(q.submode);
        if (auto it = q.fields.find("EQSL_QSLRDATE"); it != q.fields.end())
            slim.fields.emplace("EQSL_QSLRDATE", std::move(it->second));
        // The card's own flag first; eQSL's inbox writes it as APP_EQSL_AG,
        // present only for a sender with Authenticity Guaranteed status.
        for (const char* name : {"EQSL_AG", "APP_EQSL_AG"}) {
            const auto it = q.fields.find(name);
            if (it == q.fields.end()) continue;
            std::string flag = upper_trimmed(it->second);
            // A blank flag does not end the search: an EQSL_AG of spaces still lets APP_EQSL_AG
            // supply the value. Either one is stored as EQSL_AG, so pair_cards looks up a single
            // name.
            if (flag.empty()) continue;
            slim.fields.emplace("EQSL_AG", std::move(flag));
            break;
        }
        card.minute_only = minute_only;
        cards_.push_back(std::move(card));
    }
    // Records the parser skips add no card, so they do not show in the cards count.
    void skipped(adif::Skipped) override {}

private:
    const std::string& user_;
    std::vector<Card>& cards_;
};

}  // namespace

// Three ways out: a link, none for an empty inbox, or a throw. Words are searched in a lower-cased
// copy, which has the same length, so its positions also fit the page and the link comes back in
// its original spelling.
std::optional<std::string> inbox_link(std::string_view page) {
    const std::string low = unicode::ascii_lower(page);
    const std::string_view lower = low;
    if (lower.find("your adif log file has been built") != std::string_view::npos) {
        std::size_t href = lower.find("href=");
        while (href != std::string_view::npos) {
            // Steps over the five characters of href=. With href="a/b.adi" at position 0, at is 5,
            // begin is 6 and end is 13, which leaves a/b.adi.
            const std::size_t at = href + 5;
            std::size_t begin = at, end = 0;
            if (at < page.size() && (page[at] == '"' || page[at] == '\'')) {
                begin = at + 1;
                end = page.find(page[at], begin);
                if (end == std::string_view::npos) throw no_file();
            } else {
                // Without quotes the value runs to the next space or closing bracket.
                end = page.find_first_of("> ", at);
                if (end == std::string_view::npos) throw no_file();
            }
            const std::string_view value = page.substr(begin, end - begin);
            // The suffix is tested in the lower-cased copy, so .ADI passes too. Links to anything
            // else are passed over.
            if (!value.empty() && lower.substr(begin, end - begin).ends_with(".adi")) return std::string(value);
            // Searching on from the end of the value keeps an href= inside a link from being read
            // as a new one.
            href = lower.find("href=", end);
        }
        throw no_file();
    }
    // The word error alone is not enough; it must come with password or username before the login
    // is blamed. Any other error page falls through to the checks below.
    if (lower.find("error") != std::string_view::npos &&
        (lower.find("password") != std::string_view::npos || lower.find("username") != std::string_view::npos))
        throw Error(i18n::text(
            "eQSL nie przyjął nazwy użytkownika lub hasła. Sprawdź je w Ustawieniach → Potwierdzenia → eQSL.",
            "eQSL did not accept the user name or password. Check them in Settings → Confirmations → eQSL."));
    if (lower.find("no log entries") != std::string_view::npos || lower.find("no records") != std::string_view::npos)
        return std::nullopt;
    throw Error(i18n::text("eQSL odpowiedział czymś, czego kelvorn nie rozumie. Nic nie zmieniono.",
                           "eQSL answered with something kelvorn does not understand. Nothing was changed."));
}

// Resolves the link as a browser would from the page, then lets it through only over https on the
// site's own hosts. The result has no NUL, so the caller adds one before a request.
base::SecretBuffer inbox_file(std::string_view page_address, std::string_view link) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) throw unreachable();
    {
        const base::SecretBuffer page = terminated(page_address);
        if (curl_url_set(url.get(), CURLUPART_URL, reinterpret_cast<const char*>(page.data()), 0) != CURLUE_OK)
            throw unreachable();
    }
    const std::optional<std::string> page_host = part(url.get(), CURLUPART_HOST);
    if (!page_host) throw unreachable();
    const std::string site_host = unicode::ascii_lower(*page_host);
    // Drops the first label: a.b.c gives b.c. A host without a dot gives an empty parent, which
    // on_site then ignores.
    const std::size_t dot = site_host.find('.');
    const std::string parent = dot == std::string::npos ? std::string() : site_host.substr(dot + 1);

    // libcurl resolves a relative reference against the address it holds (RFC 3986).
    const std::string ref(link);
    // A relative link keeps the page's scheme and host, while an absolute one replaces them. The
    // checks must therefore read the parts after this call.
    if (curl_url_set(url.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) throw unreachable();

    const std::optional<std::string> scheme = part(url.get(), CURLUPART_SCHEME);
    const std::optional<std::string> host = part(url.get(), CURLUPART_HOST);
    // With this flag libcurl reports the scheme's default port when none is written, so a plain
    // https address also compares equal to 443.
    const std::optional<std::string> port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const bool user_info = part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD);
    const std::string host_lower = host ? unicode::ascii_lower(*host) : std::string();
    // With a page on a.b.c, the hosts a.b.c and b.c pass, while x.b.c and x.a.b.c do not.
    const bool on_site = host && (host_lower == site_host || (!parent.empty() && host_lower == parent));
    // An absent port compares unequal to 443 and so is refused as well. This must stay ahead of
    // the second request, which goes wherever the address points.
    if (!scheme || unicode::ascii_lower(*scheme) != "https" || !on_site || port != "443" || user_info)
        throw disallowed();
    // A null value removes the part; a fragment plays no role in a request.
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) throw unreachable();
    // A link without a path keeps the page's query, which holds the password.
    base::SecretBuffer out{std::string_view(text)};
    // Overwrites libcurl's own copy before it is freed. The length comes from out, so the copy has
    // to be made first.
    std::fill(text, text + out.size(), '\0');
    curl_free(text);
    return out;
}

// Returns the ADIF text of one inbox, or an empty string when eQSL reports no entries. The
// nickname parameter is left out entirely when there is none.
std::string Web::inbox(std::string_view user, std::string_view password, std::string_view nickname) {
    const std::string prefix = site() + "/qslcard/DownloadInBox.cfm?UserName=";
    const std::string user_part = http::form_encode(user);
    const std::string nick_part = nickname.empty() ? std::string() : "&QTHNickname=" + http::form_encode(nickname);
    constexpr std::string_view PASSWORD_KEY = "&Password=";
    constexpr std::string_view HAM_ONLY = "&HamOnly=1";
    // Must add up to exactly what the copies below write, since they advance a bare pointer
    // without a bound. A new parameter has to be added in both places.
    const std::size_t size = prefix.size() + user_part.size() + PASSWORD_KEY.size() +
                             http::form_encoded_size(password) + HAM_ONLY.size() + nick_part.size();
    // The page address holds the password: it lives only in this wiped buffer
    // (and libcurl's copy for the call), never in a text.
    base::SecretBuffer address(size + 1);
    char* at = reinterpret_cast<char*>(address.data());
    at = std::copy(prefix.begin(), prefix.end(), at);
    at = std::copy(user_part.begin(), user_part.end(), at);
    at = std::copy(PASSWORD_KEY.begin(), PASSWORD_KEY.end(), at);
    at = http::form_encode_to(password, at);
    at = std::copy(HAM_ONLY.begin(), HAM_ONLY.end(), at);
    at = std::copy(nick_part.begin(), nick_part.end(), at);
    *at = '\0';
    const std::string_view page_address = before_nul(address);

    std::optional<std::string> link;
    {
        // The page is released before the second request; inbox_link returns its own string, so
        // nothing points into it.
        const std::string page = body(get(page_address), PAGE_CAP);
        link = inbox_link(page);
    }
    if (!link) return std::string();
    const base::SecretBuffer resolved = inbox_file(page_address, *link);
    // The resolved address lacks the NUL that get needs, so it is copied once more, again into a
    // wiped buffer.
    const base::SecretBuffer file_address = terminated(resolved.view());
    return body(get(before_nul(file_address)), FILE_CAP);
}

// Builds the key under which a card and a contact can meet; the time is not part of it, and the
// tolerance goes to the matcher separately. Case and outer spaces are levelled, so a band of " 20M
// " becomes 20m. With base set, only the base call counts, which gives the looser pairs.
SlotKey slot_by(const model::Qso& qso, bool base) {
    return SlotKey{account_key(qso.station_callsign),
                   base ? claim::base_call(qso.call) : upper_trimmed(qso.call),
                   unicode::ascii_lower(unicode::trim(qso.band)), bands::mode_key(qso.mode, qso.submode)};
}

// Appends to cards, so calls for several accounts build up one list.
void read_cards(std::string_view text, const std::string& user, std::vector<Card>& cards) {
    CardSink sink(user, cards);
    (void)adif::parse_into(text, user, false, sink);
}

// Views without a contact are left out, so a position here need not equal the position in views.
// The candidates borrow their pointers from the views.
std::vector<Candidate> candidates(std::span<const model::QsoView* const> views) {
    std::vector<Candidate> out;
    out.reserve(views.size());
    for (const model::QsoView* v : views)
        if (const model::Qso* q = v->qso()) out.push_back(Candidate{v, q});
    return out;
}

// Sorts every card into one outcome and prepares the corrected contacts without writing them.
Pairing pair_cards(std::span<const Card> cards, std::span<const Candidate> candidates, std::string_view today) {
    // Runs parallel to candidates, so a position reported by the matcher is valid in both lists.
    std::vector<const model::Qso*> contacts;
    contacts.reserve(candidates.size());
    for (const Candidate& c : candidates) contacts.push_back(c.qso);
    const std::vector<confirmation_match::Match> matches = confirmation_match::pair(
        cards, std::span<const model::Qso* const>(contacts), TOLERANCE, &slot_by);

    // Turns 2024-01-31 into 20240131, the form of the date fields.
    std::string compact(today);
    std::erase(compact, '-');
    Pairing out;
    Received& r = out.received;
    r.cards = cards.size();
    // Position → corrected contact; positions are in id order.
    std::map<std::size_t, model::Qso> changed;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const model::Qso& card = cards[i].qso;
        const auto& outcome = matches[i].outcome;
        if (std::holds_alternative<confirmation_match::Match::Unpaired>(outcome)) {
            r.unpaired.push_back(Unpaired{card.station_callsign, card.call, card.start_utc, card.band, shown_mode(card)});
        } else if (const auto* several = std::get_if<confirmation_match::Match::Candidates>(&outcome)) {
            std::vector<std::pair<base::Uuid, model::Qso>> listed;
            listed.reserve(several->positions.size());
            for (std::size_t p : several->positions) listed.emplace_back(candidates[p].view->id, *candidates[p].qso);
            r.ambiguous.push_back(confirmation_match::ambiguous(card, listed, several->total));
        } else {
            const auto& paired = std::get<confirmation_match::Match::Paired>(outcome);
            const model::Qso& contact = *candidates[paired.position].qso;
            const auto rcvd = contact.fields.find("EQSL_QSL_RCVD");
            const std::string state = rcvd == contact.fields.end() ? std::string() : upper_trimmed(rcvd->second);
            // The first card to reach a contact corrects it; a second card for the same contact
            // counts as already. So does a contact that held Y or V beforehand, and it is left
            // untouched.
            if (state == "Y" || state == "V" || changed.contains(paired.position)) {
                ++r.already;
                continue;
            }
            // Starts from the whole contact, because the change carries a full contact and not
            // just the new fields.
            model::Qso fixed = contact;
            fixed.fields.insert_or_assign("EQSL_QSL_RCVD", "Y");
            const auto date = card.fields.find("EQSL_QSLRDATE");
            // The card's date is used only if it is eight digits; a missing or oddly written one
            // gives way to today.
            fixed.fields.insert_or_assign("EQSL_QSLRDATE",
                                          date != card.fields.end() && eight_digits(date->second) ? date->second : compact);
            if (const auto ag = card.fields.find("EQSL_AG"); ag != card.fields.end())
                fixed.fields.insert_or_assign("EQSL_AG", ag->second);
            // A pair made on the base call is still confirmed, but also listed so the user can
            // compare both calls.
            if (paired.by_base)
                r.loose.push_back(Loose{card.call, contact.call, contact.start_utc, contact.band, shown_mode(contact)});
            changed.emplace(paired.position, std::move(fixed));
        }
    }
    // Each card adds to exactly one of confirmed, already, unpaired and ambiguous, so these sum to
    // cards. The loose list repeats some of the confirmed.
    r.confirmed = changed.size();
    const auto newest_first = [](const auto& a, const auto& b) { return a.start_utc > b.start_utc; };
    std::stable_sort(r.unpaired.begin(), r.unpaired.end(), newest_first);
    std::stable_sort(r.loose.begin(), r.loose.end(), newest_first);
    out.changes.reserve(changed.size());
    for (auto& [position, qso] : changed) {
        const model::QsoView& view = *candidates[position].view;
        // Heads and contact come from the same view, so the change names the state it was derived
        // from.
        out.changes.emplace_back(view.id, std::make_pair(view.heads(), std::move(qso)));
    }
    return out;
}

// For callers with ready views: wraps them in a source that gives the same list whenever it is
// asked, so contacts logged during the downloads are not seen.
Received receive(store::Store& store, Http& transport, std::span<const model::QsoView* const> views,
                 std::string_view today, const store::Progress& progress, const store::BatchSteps& steps) {
    return receive(
        store, transport, [&] { return Views{nullptr, {views.begin(), views.end()}}; }, today, progress, steps);
}

Received receive(store::Store& store, Http& transport, const ViewSource& views, std::string_view today,
                 const store::Progress& progress, const store::BatchSteps& steps) {
    const Accounts list = accounts(store);
    if (list.empty())
        throw Error(i18n::text("Najpierw dodaj konto eQSL w Ustawieniach → Potwierdzenia → eQSL.",
                               "Add an eQSL account first in Settings → Confirmations → eQSL."));
    // Every inbox is read before anything is paired or written.
    std::vector<Card> cards;
    for (const auto& [user, account] : list) {
        std::string text;
        {
            // Read per account and released right after that account's download.
            const base::SecretBuffer password = password_of(store, user, account);
            text = transport.inbox(user, password.view(), account.nickname);
        }
        if (!unicode::trim(text).empty()) read_cards(text, user, cards);
    }
    // The views only now: a contact logged during the downloads is paired, and
    // one edited meanwhile is corrected from the heads it has now.
    const Views current = views();
    // The candidates point into current, which must therefore live until pairing is done.
    Pairing pairing = pair_cards(cards, candidates(current.by_id), today);
    // With nothing to correct the store is not touched and no progress is reported.
    if (!pairing.changes.empty()) {
        std::vector<store::Store::ContactChange> items;
        items.reserve(pairing.changes.size());
        for (auto& [id, change] : pairing.changes)
            items.push_back(
                store::Store::ContactChange{id, std::move(change.first), model::Change::put(std::move(change.second))});
        store.change_contacts_with(std::move(items), progress ? progress : store::Progress(store::quiet), steps);
    }
    return std::move(pairing.received);
}

void Loose::write(json::Writer& w) const {
    w.begin_object();
    w.member("card_call", card_call);
    w.member("logged_call", logged_call);
    w.member("start_utc", start_utc);
    w.member("band", band);
    w.member("mode", mode);
    w.end_object();
}

// Lists are written even when empty, so a reader finds all six keys each time.
void Received::write(json::Writer& w) const {
    w.begin_object();
    w.key("cards");
    w.u64(cards);
    w.key("confirmed");
    w.u64(confirmed);
    w.key("already");
    w.u64(already);
    w.key("unpaired");
    w.begin_array();
    for (const Unpaired& u : unpaired) u.write(w);
    w.end_array();
    w.key("loose");
    w.begin_array();
    for (const Loose& l : loose) l.write(w);
    w.end_array();
    w.key("ambiguous");
    w.begin_array();
    for (const confirmation_match::Ambiguous& a : ambiguous) a.write(w);
    w.end_array();
    w.end_object();
}

}  // namespace kelvorn::eqsl
