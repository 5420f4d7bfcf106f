/*
 * Checks the way from eQSL's inbox page to confirmed contacts. The page yields a link, the link is
 * resolved against the page's address, the file behind it is split into cards, and each card is
 * paired with a logged contact that is then corrected. The first tests call these steps directly
 * with tables of cases. The Inbox tests run them together against a fake site over TLS and look at
 * the requests made, the result returned and the database. Downloads for all accounts come before
 * any write, so a failure on the way leaves the log unchanged.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "json/json.hpp"
#include "unicode/unicode.hpp"
#include "support.hpp"

namespace kelvorn::eqsl::test {
namespace {

// NO_FILE is for a page that says the file was built but has no usable link, STRANGE for a page
// with no known wording, and DISALLOWED for a link that leads away from the site.
constexpr std::string_view NO_FILE = "eQSL did not give the file of confirmations. Try again in a moment.";
constexpr std::string_view STRANGE = "eQSL answered with something kelvorn does not understand. Nothing was changed.";
constexpr std::string_view DISALLOWED = "eQSL gave a disallowed address for the confirmations file.";


using Pages = English;

TEST_F(Pages, InboxLinkTable) {
    struct Case {
        const char* name;
        std::string page;
        // No link together with no error is a valid result of its own: the inbox is empty.
        std::optional<std::string> link;
        std::string_view error;  // empty: link (or none)
    };
    const std::string built = "<P>Your ADIF log file has been built</P>";
    // The order of the tests on the page matters. The "has been built" sentence wins even beside
    // the words error and password; next, error with username or password means a refused login;
    // then come the two empty-inbox wordings. What is left, including error alone, is STRANGE.
    // Links not ending in .adi, such as the stylesheet, are passed over, and a link cut off by the
    // end of the page is not used.
    const Case cases[] = {
        {"apostrophes, upper case", "YOUR ADIF LOG FILE HAS BEEN BUILT <A HREF='/files/box1.ADI'>here</A>",
         "/files/box1.ADI", ""},
        {"a stylesheet first", "<link href=\"/s.css\">" + built + "<a href=\"files/a.adi\">", "files/a.adi", ""},
        {"unquoted up to '>'", built + "<a href=files/a.adi>x</a>", "files/a.adi", ""},
        {"unquoted up to a space", built + "<a href=files/b.adi title=x>", "files/b.adi", ""},
        {"no character references decoded", built + "<a href=\"/f/a&amp;b.adi\">", "/f/a&amp;b.adi", ""},
        {"built, even with error and password", "Error? password? " + built + " <a href=\"/x.adi\">", "/x.adi", ""},
        {"no closing quote", built + "<a href=\"files/a.adi", std::nullopt, NO_FILE},
        {"unquoted to the end", built + "<a href=files/a.adi", std::nullopt, NO_FILE},
        {"no href", built, std::nullopt, NO_FILE},
        {"no .adi link", built + "<a href=\"/x.txt\"><a href=''>", std::nullopt, NO_FILE},
        {"error and password", "<B>ERROR</B>: No such Username/Password found", std::nullopt, LOGIN},
        {"error and username", "error: bad UserName", std::nullopt, LOGIN},
        {"no log entries", "You have No Log Entries", std::nullopt, ""},
        {"no records", "no records since 2024", std::nullopt, ""},
        {"nothing known", "<HTML>Maintenance</HTML>", std::nullopt, STRANGE},
        {"error alone", "an error happened", std::nullopt, STRANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error.empty()) {
            EXPECT_EQ(message_of([&] { (void)inbox_link(c.page); }), c.error);
        } else {
            EXPECT_EQ(inbox_link(c.page), c.link);
        }
    }
}

TEST_F(Pages, InboxFileTable) {
    // The page's own address has the user name and password in its query, which must not be
    // carried over to the file's address.
    const std::string page = "https://www.eqsl.test/qslcard/DownloadInBox.cfm?UserName=SP1ABC&Password=sekret&HamOnly=1";
    struct Case {
        const char* link;
        std::string address;  // empty: refused with `error`
        std::string_view error = {};
    };
    const Case cases[] = {
        {"/files/box1.ADI", "https://www.eqsl.test/files/box1.ADI"},
        {"files/box1.adi", "https://www.eqsl.test/qslcard/files/box1.adi"},
        {"/a.adi?k=v#part", "https://www.eqsl.test/a.adi?k=v"},
        {"https://WWW.EQSL.TEST/a.adi", "https://www.eqsl.test/a.adi"},
        {"https://eqsl.test/a.adi", "https://eqsl.test/a.adi"},
        {"https://www.eqsl.test:443/a.adi", "https://www.eqsl.test:443/a.adi"},
        {"https://other.test/a.adi", "", DISALLOWED},
        {"https://sub.www.eqsl.test/a.adi", "", DISALLOWED},
        {"https://test/a.adi", "", DISALLOWED},
        {"http://www.eqsl.test/a.adi", "", DISALLOWED},
        {"https://www.eqsl.test:8443/a.adi", "", DISALLOWED},
        {"https://me@www.eqsl.test/a.adi", "", DISALLOWED},
        {"https://me:pw@www.eqsl.test/a.adi", "", DISALLOWED},
        {"https://[::1/a.adi", "", UNREACHABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        if (c.address.empty()) {
            EXPECT_EQ(message_of([&] { (void)inbox_file(page, c.link); }), c.error);
            continue;
        }
        const base::SecretBuffer got = inbox_file(page, c.link);
        EXPECT_EQ(unicode::ascii_lower(got.view()), unicode::ascii_lower(c.address));
        EXPECT_EQ(got.view().find("sekret"), std::string_view::npos);
    }
}

// The key is station, call, band and mode, each trimmed and brought to one spelling, so that a
// card and a contact written differently meet in the same slot.
TEST(SlotBy, Keys) {
    model::Qso q;
    q.station_callsign = " sp-1234 ";
    q.call = " dl1aa/p ";
    q.band = " 20M ";
    q.mode = "usb";
    // The station loses its dash, the band is lower-cased and "usb" counts as SSB.
    EXPECT_EQ(slot_by(q, false), (SlotKey{"SP1234", "DL1AA/P", "20m", "SSB"}));
    // With true the portable suffix is dropped, DL1AA/P becoming DL1AA; this allows the looser
    // match.
    EXPECT_EQ(slot_by(q, true), (SlotKey{"SP1234", "DL1AA", "20m", "SSB"}));
    q.mode = "MFSK";
    q.submode = " ft4";
    // A submode that is a mode of its own takes the place of the general mode, so FT4 does not
    // share a slot with plain MFSK.
    EXPECT_EQ(slot_by(q, false)[3], "FT4");
    q.submode = "";
    EXPECT_EQ(slot_by(q, false)[3], "MFSK");
}

// Pairs one card with one contact per case. Only Y and V, trimmed and in either case, count as
// already confirmed; N, R, empty and a missing field are all still to be confirmed. That makes
// three already and four changes.
TEST(PairCards, WhatCountsAsAlready) {
    struct Case {
        const char* rcvd;  // null: no field
        bool already;
    };
    const Case cases[] = {{" v ", true}, {"y", true}, {"V", true}, {"N", false}, {"R", false}, {"", false},
                          {nullptr, false}};
    std::vector<model::QsoView> held;
    std::vector<Card> cards;
    int minute = 0;
    for (const Case& c : cases) {
        // Pads the minute to two digits, so case 3 starts at 12:03. A call and start of its own
        // for each contact leave no doubt about which card belongs to which.
        const std::string start = "2024-05-01T12:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00Z";
        model::Qso q = contact("DL" + std::to_string(minute) + "AA", start);
        if (c.rcvd) q.fields["EQSL_QSL_RCVD"] = c.rcvd;
        model::QsoView v;
        v.id = base::Uuid::v4();
        v.variants.push_back(model::Variant{"head" + std::to_string(minute), base::Uuid::v4(), model::Change::put(q)});
        held.push_back(std::move(v));
        Card card;
        card.qso = q;
        // The card must not bring the contact's fields along. It thus has no date of its own, and
        // the date in the change has to be the day passed in.
        card.qso.fields.clear();
        cards.push_back(std::move(card));
        ++minute;
    }
    // The ids are random, so the contacts are put in id order before they are handed on.
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<const model::QsoView*> views;
    // These pointers lead into held, which must not grow or be sorted again from here on.
    for (const auto& v : held) views.push_back(&v);
    const Pairing p = pair_cards(cards, candidates(views), "2024-05-10");
    std::size_t already = 0;
    for (const Case& c : cases) already += c.already;
    EXPECT_EQ(p.received.already, already);
    EXPECT_EQ(p.received.confirmed, std::size(cases) - already);
    ASSERT_EQ(p.changes.size(), std::size(cases) - already);
    // Strictly ascending ids also rule out two changes for the same contact.
    for (std::size_t i = 1; i < p.changes.size(); ++i) EXPECT_LT(p.changes[i - 1].first, p.changes[i].first);
    for (const auto& [id, change] : p.changes) {
        EXPECT_EQ(change.second.fields.at("EQSL_QSL_RCVD"), "Y");
        EXPECT_EQ(change.second.fields.at("EQSL_QSLRDATE"), "20240510");
        // The first half of a change lists the heads it replaces; each contact here has a single
        // variant, so one head.
        EXPECT_EQ(change.first.size(), 1u);
    }
}

// ---- the inbox through the real transport -----------------------------------

// One card of eQSL's inbox file: four-digit TIME_ON, QSL_SENT_VIA E, no STATION_CALLSIGN.
std::string card(const std::string& call, const std::string& date, const std::string& time, const std::string& band,
                 const std::string& mode, const std::string& submode = "", const std::string& extra = "") {
    // Writes one ADIF field with its length in bytes: CALL with DL1AA gives "<CALL:5>DL1AA". An
    // empty value gives nothing at all, so a card without a submode has no SUBMODE field.
    auto f = [](std::string_view name, const std::string& v) {
        return v.empty() ? std::string() : "<" + std::string(name) + ":" + std::to_string(v.size()) + ">" + v;
    };
    // The card's date is fixed at 20240502 while the tests pass 2024-05-10 as today, so the date
    // stored on a contact tells which of the two was used.
    return f("CALL", call) + f("QSO_DATE", date) + f("TIME_ON", time) + f("BAND", band) + f("MODE", mode) +
           f("SUBMODE", submode) + f("RST_SENT", "599") + "<QSL_SENT:1>Y<QSL_SENT_VIA:1>E" +
           f("EQSL_QSLRDATE", "20240502") + extra + "<EOR>\n";
}
std::string inbox_text(const std::vector<std::string>& cards) {
    // Free text before the first tag and a header closed by EOH, so the parser has to skip both to
    // reach the cards.
    std::string out = "Received eQSLs for SP1ABC\n<PROGRAMID:4>eQSL<ADIF_VER:5>3.1.0<EOH>\n";
    for (const std::string& c : cards) out += c;
    return out;
}

// Adds to the fake site a short way to run the whole reception, to log a contact and to read the
// database file.
class Inbox : public EqslSite {
protected:
    // A new Web for each run, so nothing it holds passes from one run to the next.
    Received run(std::string today = "2024-05-10") {
        Web web;
        return receive(s(), web, views(), today, store::quiet);
    }
    // Logs a contact and returns its id. The given fields are set on top of those contact() makes,
    // so a test can start from a chosen confirmation state.
    base::Uuid logged(std::string call, std::string start, std::string mode = "FT8", std::string submode = "",
                      std::string station = "SP1ABC", std::map<std::string, std::string> fields = {}) {
        model::Qso q = contact(std::move(call), std::move(start), std::move(station));
        q.mode = std::move(mode);
        q.submode = std::move(submode);
        for (auto& [k, v] : fields) q.fields[k] = v;
        return log(q);
    }
    // The raw file, read whole. Two readings are compared to see whether a run wrote something,
    // and one is searched for the password.
    std::string database_bytes() {
        std::ifstream in(database(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(Inbox, ThePageThenTheFile) {
    const std::string pw(PASSWORD);
    site_.account("SP1ABC", pw);
    site_.inbox("SP1ABC", inbox_text({card("DL1AA", "20240501", "1200", "20M", "FT8")}));
    Web web;
    EXPECT_EQ(web.inbox("SP1ABC", PASSWORD, "Home QTH"), inbox_text({card("DL1AA", "20240501", "1200", "20M", "FT8")}));
    const auto hits = site_.hits();
    // One request for the page and one for the file it links to, in that order.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].path, "/qslcard/DownloadInBox.cfm");
    EXPECT_EQ(hits[0].host, "www.eqsl.test");
    EXPECT_EQ(hits[0].target, "/qslcard/DownloadInBox.cfm?UserName=SP1ABC&Password=" + http::form_encode(pw) +
                                  "&HamOnly=1&QTHNickname=Home%20QTH");
    // A space must be sent as %20 and an ampersand as %26; a bare ampersand would end the password
    // and start another parameter.
    EXPECT_NE(hits[0].target.find("Password=Qx9%20p%26ss"), std::string::npos);
    EXPECT_EQ(hits[1].path, "/downloadedfiles/SP1ABC.adi");
    // The file's request must carry the password neither under its name nor as a bare value.
    EXPECT_EQ(hits[1].target.find("Password"), std::string::npos);
    EXPECT_EQ(hits[1].target.find(http::form_encode(pw)), std::string::npos);

    // No nickname, no parameter; a relative link lands under /qslcard/ and
    // takes none of the page's query; the host without its first label serves too.
    site_.inbox("SP2XYZ", inbox_text({}), "files/box1.adi", "/qslcard/files/box1.adi");
    site_.account("SP2XYZ", pw);
    (void)web.inbox("SP2XYZ", PASSWORD, "");
    site_.inbox("SP3QQQ", inbox_text({}), "https://eqsl.test/other/box.ADI", "/other/box.ADI");
    site_.account("SP3QQQ", pw);
    (void)web.inbox("SP3QQQ", PASSWORD, "");
    const auto more = site_.hits();
    // Two requests for each of the three accounts: indices 2 and 3 belong to SP2XYZ, 4 and 5 to
    // SP3QQQ.
    ASSERT_EQ(more.size(), 6u);
    EXPECT_EQ(more[2].target.find("QTHNickname"), std::string::npos);
    EXPECT_EQ(more[3].target, "/qslcard/files/box1.adi");
    EXPECT_EQ(more[5].host, "eqsl.test");
    EXPECT_EQ(more[5].target, "/other/box.ADI");
}

TEST_F(Inbox, EmptyInboxAndCaps) {
    // Two files of 64 MiB cross the local TLS server here: the suite's 3 s limit
    // is for its short answers, and a slow build (the thread checker's) takes longer.
    http::Seam seam = server_->seam(*ca_);
    // The timeout is changed on a local seam, so set_seam has to follow for it to take effect.
    seam.timeout = std::chrono::milliseconds(60'000);
    http::set_seam(seam);
    site_.account("SP1ABC", std::string(PASSWORD));
    Web web;
    // No inbox was set up for this account, so the page has no link. The result is an empty text,
    // and the single request shows that no file was asked for.
    EXPECT_EQ(web.inbox("SP1ABC", PASSWORD, ""), "");
    EXPECT_EQ(site_.hits().size(), 1u);
    EXPECT_EQ(message_of([&] { (void)web.inbox("SP1ABC", "wrong", ""); }), LOGIN);

    // The page starts with valid wording for an empty inbox, so its length, one byte over the cap,
    // is the only reason to refuse it.
    site_.page_with = [](const kelvorn::test::FakeEqslSite::Hit&) -> std::optional<std::string> {
        std::string page = "You have no log entries";
        page.resize(PAGE_CAP + 1, ' ');
        return page;
    };
    EXPECT_EQ(message_of([&] { (void)web.inbox("SP1ABC", PASSWORD, ""); }), "eQSL answer too large");
    // Gives the site its own pages back, which the file tests below need to get a link.
    site_.page_with = nullptr;
    std::string big = inbox_text({});
    big.resize(FILE_CAP + 1, ' ');
    site_.inbox("SP1ABC", std::move(big));
    EXPECT_EQ(message_of([&] { (void)web.inbox("SP1ABC", PASSWORD, ""); }), "eQSL answer too large");
    // The cap is inclusive: a file of exactly FILE_CAP bytes is accepted, one byte more was
    // refused above.
    std::string exact = inbox_text({});
    exact.resize(FILE_CAP, ' ');
    site_.inbox("SP1ABC", exact);
    EXPECT_EQ(web.inbox("SP1ABC", PASSWORD, "").size(), FILE_CAP);
}

// Runs many pairings in one reception over two accounts. Each contact below stands for one rule,
// and its card in the inbox is recognised by the call.
TEST_F(Inbox, ReceiveTable) {
    // An account is needed on both sides: here in the store with its password, and below at the
    // site, which checks it.
    account("SP1ABC");
    account("SP2XYZ", "other");
    site_.account("SP1ABC", std::string(PASSWORD));
    site_.account("SP2XYZ", "other");
    // Starts at 12:00:30 while its card says 1200, as cards carry no seconds. The USB submode also
    // has to meet the card's plain SSB.
    const base::Uuid usb = logged("DL1AA", "2024-05-01T12:00:30Z", "SSB", "USB");
    const base::Uuid ft4 = logged("DL2BB", "2024-05-01T13:00:00Z", "MFSK", "FT4");
    const base::Uuid portable = logged("DL3CC/P", "2024-05-01T14:00:00Z");
    // The card for DL4DD could fit this contact exactly or DL4DD/P ten minutes later once the
    // suffix is ignored. The exact call wins and the portable contact stays untouched.
    const base::Uuid exact = logged("DL4DD", "2024-05-01T15:00:00Z");
    const base::Uuid exact_p = logged("DL4DD/P", "2024-05-01T15:10:00Z");
    const base::Uuid other_account = logged("DL5EE", "2024-05-01T16:00:00Z", "FT8", "", "SP2XYZ");
    const base::Uuid already = logged("DL6FF", "2024-05-01T17:00:00Z", "FT8", "", "SP1ABC", {{"EQSL_QSL_RCVD", "V"}});
    // R is not yet a confirmation, so this contact is corrected, and its EQSL_AG is set beforehand
    // to see what the card's two flags do to it.
    const base::Uuid refused = logged("DL7GG", "2024-05-01T18:00:00Z", "FT8", "", "SP1ABC",
                                      {{"EQSL_QSL_RCVD", "R"}, {"EQSL_AG", "N"}});
    // Two equal cards follow for this contact: the first confirms it and the second finds it
    // already confirmed.
    const base::Uuid twice = logged("DL8HH", "2024-05-01T19:00:00Z");
    const base::Uuid own_ag = logged("DL9II", "2024-05-01T20:00:00Z", "FT8", "", "SP1ABC", {{"EQSL_AG", "Y"}});

    site_.inbox("SP1ABC", inbox_text({
        card("DL1AA", "20240501", "1200", "20M", "SSB", "", "<APP_EQSL_AG:1>y"),
        card("DL2BB", "20240501", "1300", "20M", "MFSK", "FT4"),
        card("DL2BB", "20240501", "1300", "20M", "MFSK"),  // MFSK alone: no FT4 contact
        card("DL3CC", "20240501", "1400", "20M", "FT8"),
        card("DL4DD", "20240501", "1500", "20M", "FT8"),
        card("DL5EE", "20240501", "1600", "20M", "FT8"),  // SP2XYZ's contact: not this account's
        card("DL6FF", "20240501", "1700", "20M", "FT8"),
        card("DL7GG", "20240501", "1800", "20M", "FT8", "", "<EQSL_AG:1>n<APP_EQSL_AG:1>Y"),
        card("DL8HH", "20240501", "1900", "20M", "FT8"),
        card("DL8HH", "20240501", "1900", "20M", "FT8"),
        card("DL9II", "20240501", "2000", "20M", "FT8"),
        card("ZZ1ZZ", "20240501", "0900", "20M", "FT8"),
        card("ZZ2ZZ", "20240501", "0900", "40M", "CW"),
    }));
    // Written by hand because card() uses eight-digit dates; this one has hyphens, which is not
    // the ADIF form.
    site_.inbox("SP2XYZ", inbox_text({
        "<CALL:5>DL5EE<QSO_DATE:8>20240501<TIME_ON:4>1600<BAND:3>20M<MODE:3>FT8<EQSL_QSLRDATE:10>2024-05-03<EOR>\n",
    }));
    const Received r = run();
    // Thirteen cards from SP1ABC and one from SP2XYZ. They divide into 8 confirmed, 2 already and
    // 4 unpaired, so no card is lost.
    EXPECT_EQ(r.cards, 14u);
    EXPECT_EQ(r.confirmed, 8u);  // usb, ft4, portable, exact, other_account, refused, twice, own_ag
    EXPECT_EQ(r.already, 2u);    // "V", and the second card of DL8HH
    EXPECT_TRUE(r.ambiguous.empty());
    for (const base::Uuid& id : {usb, ft4, portable, exact, other_account, refused, twice, own_ag})
        EXPECT_EQ(field(id, "EQSL_QSL_RCVD"), "Y");
    EXPECT_EQ(field(exact_p, "EQSL_QSL_RCVD"), "");
    EXPECT_EQ(field(already, "EQSL_QSL_RCVD"), "V");
    EXPECT_EQ(field(usb, "EQSL_QSLRDATE"), "20240502");
    EXPECT_EQ(field(other_account, "EQSL_QSLRDATE"), "20240510");  // hyphens: today
    // The card had APP_EQSL_AG with a small y; it is stored as EQSL_AG with a capital Y.
    EXPECT_EQ(field(usb, "EQSL_AG"), "Y");
    EXPECT_EQ(field(refused, "EQSL_AG"), "N");  // the card's own field wins
    EXPECT_EQ(field(own_ag, "EQSL_AG"), "Y");   // a card without the flag keeps the contact's
    EXPECT_EQ(field(ft4, "EQSL_AG"), "");
    // A correction writes the contact anew, so fields the card does not mention must be carried
    // over.
    EXPECT_EQ(field(usb, "NOTES"), "kept here");
    ASSERT_EQ(r.loose.size(), 1u);
    // A match made only by ignoring the suffix is confirmed and also listed, with the card's call
    // and the logged call side by side. The band is written as in the log, while unpaired cards
    // below keep the card's "20M".
    EXPECT_EQ(r.loose[0], (Loose{"DL3CC", "DL3CC/P", "2024-05-01T14:00:00Z", "20m", "FT8"}));
    // Newest first; equal starts keep card order.
    ASSERT_EQ(r.unpaired.size(), 4u);
    // SP1ABC's card of a contact SP2XYZ logged pairs with nothing.
    EXPECT_EQ(r.unpaired[0], (Unpaired{"SP1ABC", "DL5EE", "2024-05-01T16:00:00Z", "20M", "FT8"}));
    EXPECT_EQ(r.unpaired[1], (Unpaired{"SP1ABC", "DL2BB", "2024-05-01T13:00:00Z", "20M", "MFSK"}));
    // Both ZZ cards start at 09:00, so their order is that of the inbox file.
    EXPECT_EQ(r.unpaired[2].call, "ZZ1ZZ");
    EXPECT_EQ(r.unpaired[3].call, "ZZ2ZZ");
    EXPECT_EQ(r.unpaired[3].mode, "CW");

    const std::string text = json::to_text(json::to_value(r));
    EXPECT_EQ(text.substr(0, 50), R"({"already":2,"ambiguous":[],"cards":14,"confirmed")");

    // A second run finds every paired contact already confirmed and writes nothing.
    const std::string before = database_bytes();
    const Received again = run();
    EXPECT_EQ(again.confirmed, 0u);
    // The 8 contacts confirmed by the first run plus the 2 cards already counted then.
    EXPECT_EQ(again.already, 10u);
    EXPECT_EQ(database_bytes(), before);
}

// The views are read after the downloads: a contact logged while the inbox
// page is served pairs with its card, and a paired contact edited meanwhile is
// corrected from its new heads instead of failing the whole run.
TEST_F(Inbox, WhatArrivesDuringTheDownloadIsPaired) {
    // One contact is logged before the run and edited during it, the other is logged only while
    // the page is being served. Views read before the download would miss the second and hold
    // outdated heads for the first.
    account("SP1ABC");
    site_.account("SP1ABC", std::string(PASSWORD));
    const base::Uuid paired = logged("DL1AA", "2024-05-01T12:00:00Z");
    site_.inbox("SP1ABC", inbox_text({card("DL1AA", "20240501", "1200", "20M", "FT8"),
                                      card("DL2BB", "20240501", "1300", "20M", "FT8")}));
    std::optional<base::Uuid> arrived;
    site_.page_with = [&](const auto&) -> std::optional<std::string> {
        // Lets the hook act once. Returning nullopt leaves the answer to the site, so the download
        // goes on as usual.
        if (arrived) return std::nullopt;
        // Another connection, as WSJT-X's import or a sync has.
        store::Store other = store::Store::open_with_secure_store(profile(), secure_);
        arrived = base::Uuid::v4();
        // No parent heads, as this is the first event of a new contact.
        other.create_event(*arrived, model::Change::put(contact("DL2BB", "2024-05-01T13:00:00Z", "SP1ABC")), {});
        const model::QsoView v = other.raw_view(paired);
        model::Qso edited = *v.qso();
        edited.comment = "edited meanwhile";
        // The edit names the current heads as its parents and so replaces them; without them it
        // would stand beside the old version as a conflict.
        other.create_event(paired, model::Change::put(std::move(edited)), v.heads());
        return std::nullopt;
    };
    Web web;
    const Received r = receive(
        s(), web,
        [&] {
            // Reads the store at the moment receive asks for the views. by_id holds plain pointers
            // into this vector, so keep must own it for as long as the views are used.
            auto held = std::make_shared<std::vector<model::QsoView>>(s().views());
            Views v;
            for (const model::QsoView& view : *held) v.by_id.push_back(&view);
            v.keep = std::move(held);
            return v;
        },
        "2024-05-10", store::quiet);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(r.cards, 2u);
    EXPECT_EQ(r.confirmed, 2u);
    EXPECT_TRUE(r.unpaired.empty());
    for (const base::Uuid& id : {paired, *arrived}) {
        EXPECT_EQ(field(id, "EQSL_QSL_RCVD"), "Y");
        EXPECT_EQ(field(id, "EQSL_QSLRDATE"), "20240502");  // the card's own date
    }
    EXPECT_EQ(s().raw_view(paired).qso()->comment, "edited meanwhile");
    // One head means the confirmation was built on the edited version and did not branch off the
    // older one.
    EXPECT_EQ(s().raw_view(paired).heads().size(), 1u);
}

TEST_F(Inbox, AFailureAtTheSecondAccountWritesNothing) {
    account("SP1ABC");
    account("SP2XYZ", "other");
    site_.account("SP1ABC", std::string(PASSWORD));
    // The site expects another password than the store holds, so the second login is refused after
    // the first account's file has been fetched.
    site_.account("SP2XYZ", "changed at eQSL");
    logged("DL1AA", "2024-05-01T12:00:00Z");
    site_.inbox("SP1ABC", inbox_text({card("DL1AA", "20240501", "1200", "20M", "FT8")}));
    // The first account's card matches a logged contact and would be written if each account were
    // finished on its own.
    const std::string before = database_bytes();
    EXPECT_EQ(message_of([&] { (void)run(); }), LOGIN);
    EXPECT_EQ(database_bytes(), before);
    EXPECT_EQ(site_.hits().size(), 3u);  // both pages and the first account's file
}

TEST_F(Inbox, NoAccountAndABrokenFile) {
    // With no account configured the run ends before any request, as the empty list of hits
    // confirms.
    EXPECT_EQ(message_of([&] { (void)run(); }), "Add an eQSL account first in Settings → Confirmations → eQSL.");
    EXPECT_TRUE(site_.hits().empty());
    account("SP1ABC");
    site_.account("SP1ABC", std::string(PASSWORD));
    // The field claims 99 bytes but only five follow, so the file ends inside the value. This must
    // be an error and not a shortened call.
    site_.inbox("SP1ABC", "<EOH><CALL:99>DL1AA");
    EXPECT_NE(message_of([&] { (void)run(); }), "(no error)");
    site_.inbox("SP1ABC", " \n ");
    // A file of blanks is not broken: it counts as no cards and gives the empty result.
    const Received empty = run();
    EXPECT_EQ(empty, Received{});
}

// The password may come back in the text of eQSL's answers, plain or form-encoded, and must reach
// neither an error message nor the database.
TEST_F(Inbox, ThePasswordStaysOut) {
    account("SP1ABC");
    const std::string pw(PASSWORD);
    site_.account("SP1ABC", pw);
    // eQSL echoing the password back in a refusal and in an unknown page.
    site_.page_with = [&](const kelvorn::test::FakeEqslSite::Hit&) -> std::optional<std::string> {
        return "Maintenance for " + pw + " " + http::form_encode(pw);
    };
    const std::string m = message_of([&] { (void)run(); });
    // The message is the fixed text alone, so nothing of the unknown page is quoted.
    EXPECT_EQ(m, STRANGE);
    site_.answer_with = [&](const kelvorn::test::FakeEqslSite::Upload&, std::size_t) -> std::optional<std::string> {
        return "Error: unknown user " + pw + " (" + http::form_encode(pw) + ")";
    };
    // Sending needs a contact to upload; without one the refusal prepared above would not be met.
    log(contact("DL1AA", "2024-05-01T12:00:00Z"));
    Web web;
    const std::string sent = message_of([&] { (void)send(s(), web, views(), std::nullopt, "2024-05-10", store::quiet); });
    EXPECT_EQ(sent.find(pw), std::string::npos);
    EXPECT_EQ(sent.find(http::form_encode(pw)), std::string::npos);
    // A refused upload does quote eQSL's answer. The stars show that the password was masked
    // there, in both spellings, and that the answer was not simply left out.
    EXPECT_NE(sent.find("***"), std::string::npos);
    EXPECT_EQ(database_bytes().find(pw), std::string::npos);
}

}  // namespace
}  // namespace kelvorn::eqsl::test
