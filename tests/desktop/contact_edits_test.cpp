// save, delete, purge, empty_trash and history through the facade's frame.
#include <gtest/gtest.h>

#include "desktop/entry/contact_edits.hpp"
#include "entry_support.hpp"
#include "../support/english.hpp"

namespace kelvorn::desktop::test {
namespace {

// Compared as English text, so a test using it holds an InEnglish object; without one the messages
// come out in Polish.
constexpr std::string_view STALE = "stale or incomplete heads: read QSO and explicitly select current heads";

// Requests are built as JSON text and go through run(), while add() and all() work on the store
// directly, so a test can prepare and inspect contacts without relying on the command it checks.
// The fixture makes no logbook itself, because one test needs the folder without a database.
class ContactEdits : public EntryTest {
protected:
    // Sends no "id", which makes the request a new contact. extra is pasted in raw after the qso
    // member, so it must be valid JSON members.
    std::string save_text(const model::Qso& q, std::string extra = R"("expected_heads": [], "restore": false)") {
        return fmt::format(R"({{"command": "save", "qso": {}, {}}})", json::compact(q), extra);
    }
    // Quotes without escaping, so a head must hold no quote or backslash. A length of 1 means only
    // the bracket is there: a and b become ["a","b"], and no heads give [].
    std::string heads_json(const std::vector<std::string>& heads) {
        std::string out = "[";
        for (const std::string& h : heads) out += (out.size() > 1 ? ",\"" : "\"") + h + "\"";
        return out + "]";
    }
    // Creates the contact with no parent heads and bypasses the save command, so that command's
    // normalisation does not touch the fields.
    base::Uuid add(model::Qso q = collection_support::contact()) {
        return open().create_event(base::Uuid::v4(), model::Change::put(std::move(q)), {}).body.entity_id;
    }
    std::vector<model::QsoView> all() { return open().views(); }
};

TEST_F(ContactEdits, ANewContactCannotNameHeadsEvenWithoutADatabase) {
    // No database at all: the refusal comes before the store is opened.
    for (const char* extra : {R"("expected_heads": ["ab"], "restore": false)",
                              R"("expected_heads": [], "restore": true)"}) {
        // Each extra breaks one rule alone: the first names a head, the second asks for a restore
        // without any.
        Outcome o = run(save_text(collection_support::contact(), extra));
        // The page never sends this: a fault of the page's own request.
        EXPECT_EQ(o.message, "błąd wewnętrzny: " + std::string(NEW_WITH_HEADS));
    }
    EXPECT_FALSE(fs::exists(folder() / store::DATABASE_FILE));
}

TEST_F(ContactEdits, NewContactsGetTheirOwnIdsAndNormalisedFields) {
    make_logbook();
    model::Qso q = collection_support::contact();
    q.gridsquare = " jo91AB ";
    // In an ordinary logbook a new contact loses both listening fields, while a correction there
    // keeps what it was given, as the next test shows.
    q.fields["SWL"] = "Y";
    q.fields["APP_KELVORN_SWL_WITH"] = "SP9XYZ";
    for (int i = 0; i < 2; ++i) {
        Outcome o = run(save_text(q));
        ASSERT_TRUE(o.ok) << o.message;
        // Pins the number of top-level members in the save answer, so adding or dropping one fails
        // here.
        EXPECT_EQ(o.answer.as_object().size(), 35u);
    }
    const std::vector<model::QsoView> views = all();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_NE(views[0].id, views[1].id);
    for (const model::QsoView& v : views) {
        EXPECT_EQ(v.qso()->gridsquare, "JO91ab");
        EXPECT_FALSE(v.qso()->fields.contains("SWL"));
        EXPECT_FALSE(v.qso()->fields.contains("APP_KELVORN_SWL_WITH"));
        EXPECT_EQ(v.qso()->fields.at("DXCC"), "230");  // completed from the call
    }
}

TEST_F(ContactEdits, ACorrectionInAListenersLogbookNormalisesOnlyAListeningReport) {
    for (bool listener : {true, false}) {
        SCOPED_TRACE(listener ? "listener" : "ordinary");
        // desk() returns the cached facade while desk_ is set, so the second pass needs both an
        // empty folder and a reset pointer to start on its own logbook.
        fs::remove_all(folder());
        desk_.reset();
        make_logbook("", 0, listener);
        model::Qso q = collection_support::contact();
        q.rst_rcvd = "59";
        // Both are stored before SWL is set, so each starts as an ordinary contact with report 59
        // and only the correction makes the first a listening report.
        const base::Uuid swl = add(q), plain = add(q);
        q.fields["SWL"] = "y";
        Outcome o = run(fmt::format(R"({{"command": "save", "id": "{}", "qso": {}, "expected_heads": {},
            "restore": false}})", swl.to_string(), json::compact(q), heads_json(open().view(swl).heads())));
        ASSERT_TRUE(o.ok) << o.message;
        const model::QsoView view = open().view(swl);
        const model::Qso* corrected = view.qso();
        EXPECT_EQ(corrected->fields.at("SWL"), listener ? "Y" : "y");
        EXPECT_EQ(corrected->rst_rcvd, listener ? "" : "59");

        model::Qso other = collection_support::contact();
        other.rst_rcvd = "57";
        // Without an SWL field this is no listening report, so even a listener's logbook must keep
        // the value with its spaces, and the report 57.
        other.fields["APP_KELVORN_SWL_WITH"] = " sp9 ";
        ASSERT_TRUE(run(fmt::format(R"({{"command": "save", "id": "{}", "qso": {}, "expected_heads": {},
            "restore": false}})", plain.to_string(), json::compact(other), heads_json(open().view(plain).heads())))
                        .ok);
        EXPECT_EQ(open().view(plain).qso()->fields.at("APP_KELVORN_SWL_WITH"), " sp9 ");
        EXPECT_EQ(open().view(plain).qso()->rst_rcvd, "57");
    }
}

TEST_F(ContactEdits, DeleteRestorePurgeAndStaleHeads) {
    const kelvorn::test::InEnglish in_english;
    make_logbook();
    const base::Uuid id = add();
    // Read before the deletion, so the same delete request is right the first time and stale the
    // second, when the heads have moved on.
    const std::vector<std::string> heads = open().view(id).heads();
    const std::string del = fmt::format(R"({{"command": "delete", "id": "{}", "expected_heads": {}}})",
                                        id.to_string(), heads_json(heads));
    ASSERT_TRUE(run(del).ok);
    EXPECT_EQ(run(del).message, STALE);
    EXPECT_TRUE(open().view(id).deleted);
    const std::vector<std::string> trashed = open().view(id).heads();
    ASSERT_TRUE(run(fmt::format(R"({{"command": "save", "id": "{}", "qso": {}, "expected_heads": {},
        "restore": true}})", id.to_string(), json::compact(collection_support::contact()), heads_json(trashed)))
                    .ok);
    EXPECT_FALSE(open().view(id).deleted);
    // The heads named here are current, so the refusal is about the contact being live and not
    // about stale heads.
    const std::string purge_live = fmt::format(R"({{"command": "purge", "id": "{}", "expected_heads": {}}})",
                                               id.to_string(), heads_json(open().view(id).heads()));
    EXPECT_EQ(run(purge_live).message, "only a QSO in the trash can be erased");
    i18n::set_english(false);
    EXPECT_EQ(run(purge_live).message, "wymazać można tylko QSO z kosza");
    i18n::set_english(true);
    // Written straight to the store, this moves the heads, so the purge request is built again
    // instead of reusing purge_live.
    open().create_event(id, model::Change::deletion(), open().view(id).heads());
    Outcome purged = run(fmt::format(R"({{"command": "purge", "id": "{}", "expected_heads": {}}})",
                                     id.to_string(), heads_json(open().view(id).heads())));
    ASSERT_TRUE(purged.ok) << purged.message;
    EXPECT_EQ(purged.answer.find("counts")->find("trash")->as_u64(), 0u);
}

TEST_F(ContactEdits, EmptyTrashErasesAllOrNothing) {
    const kelvorn::test::InEnglish in_english;
    make_logbook();
    const std::int64_t before = events();
    Outcome empty = run(R"({"command": "empty_trash"})");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(json::to_text(empty.answer), R"({"erased":0})");
    EXPECT_EQ(events(), before);

    std::vector<base::Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(add());
        open().create_event(ids.back(), model::Change::deletion(), open().view(ids.back()).heads());
    }
    const base::Uuid live = add();
    // One head's content is not held on this device.
    {
        // Only the event row goes; the view still names it as a head. The gap is put in the middle
        // contact because a purge working one by one in creation order would have erased ids[0]
        // before meeting it. The block closes this store before the next command runs.
        store::Store s = open();
        const std::string head = s.view(ids[1]).heads().front();
        sqlite::Statement st = s.connection().prepare("DELETE FROM events WHERE id=?1");
        st.bind_text(1, head);
        st.step();
    }
    const std::int64_t with_trash = events();
    EXPECT_EQ(run(R"({"command": "empty_trash"})").message,
              "the trash entry to erase is not complete here; synchronize first");
    EXPECT_EQ(events(), with_trash);

    // None of the three was erased.
    for (const base::Uuid& id : ids) EXPECT_TRUE(open().view(id).deleted);
    EXPECT_FALSE(open().view(live).deleted);
}

TEST_F(ContactEdits, HistoryListsContentEventsNewestFirstWithoutConfirmations) {
    const kelvorn::test::InEnglish in_english;
    make_logbook();
    const base::Uuid id = add();
    model::Qso corrected = collection_support::contact();
    corrected.comment = "second";
    open().create_event(id, model::Change::put(corrected), open().view(id).heads());
    open().confirm_contacts({{id, collection_support::lotw()}});
    open().create_event(id, model::Change::deletion(), open().view(id).heads());
    Outcome o = run(fmt::format(R"({{"command": "history", "id": "{}"}})", id.to_string()));
    ASSERT_TRUE(o.ok) << o.message;
    const json::Array& list = o.answer.as_array();
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::string> kinds;
    // Starts at the largest value so that the first entry passes the strict comparison. One device
    // wrote all the events, so falling sequence numbers mean newest first.
    std::uint64_t last = UINT64_MAX;
    for (const json::Value& e : list) {
        const json::Value& body = *e.find("body");
        kinds.push_back(body.find("payload")->find("kind")->as_string());
        EXPECT_LT(body.find("sequence")->as_u64(), last);
        last = body.find("sequence")->as_u64();
        EXPECT_NE(e.find("signature"), nullptr);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"delete", "put", "put"}));
    EXPECT_EQ(run(R"({"command": "history", "id": "00000000-0000-4000-8000-000000000001"})").message,
              "QSO not found");
}

}  // namespace
}  // namespace kelvorn::desktop::test
namespace kelvorn::desktop::test {
namespace {

// Contacts 0 and 2 go to the trash and 1 stays live, so two are erased and one row is left in the
// views table.
TEST_F(ContactEdits, EmptyTrashErasesEveryTrashedContactInOneCall) {
    make_logbook();
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(add());
        if (i != 1) open().create_event(ids.back(), model::Change::deletion(), open().view(ids.back()).heads());
    }
    Outcome erased = run(R"({"command": "empty_trash"})");
    ASSERT_TRUE(erased.ok) << erased.message;
    EXPECT_EQ(json::to_text(erased.answer), R"({"erased":2})");
    EXPECT_EQ(views(), 1);
    EXPECT_FALSE(open().view(ids[1]).deleted);
}

}  // namespace
}  // namespace kelvorn::desktop::test
namespace kelvorn::desktop::test {
namespace {

// A second granted device whose events arrive as a sync would bring them.
class WithPeer : public ContactEdits {
protected:
    // The logbook must exist before the peer is built, because Peer reads its identity and context
    // and stores a grant in it.
    void SetUp() override {
        ContactEdits::SetUp();
        make_logbook();
        store::Store s = open();
        peer_.emplace(s);
    }
    // The caller picks the parent instead of the current heads being used, so a test can extend
    // the chain or fork it from an older event. The returned digest can be the next parent.
    std::string peer_put(const base::Uuid& id, const std::string& parent, const std::string& timestamp,
                         std::string comment) {
        model::Qso q = collection_support::contact();
        q.comment = std::move(comment);
        store::Store s = open();
        return peer_->put(s, id, parent, timestamp, std::move(q));
    }
    std::optional<Peer> peer_;
};

TEST_F(WithPeer, HistoryOrdersEqualTimesByDeviceThenSequence) {
    const base::Uuid id = add();
    // Its timestamp is reused for both peer events, so time cannot decide the order and the
    // tie-breakers have to.
    const model::SignedEvent mine = desk()->history(id).front();
    const std::string at = mine.body.timestamp;
    const std::string root = open().view(id).heads().front();
    const std::string first = peer_put(id, root, at, "there once");
    (void)peer_put(id, first, at, "there twice");
    std::vector<std::pair<base::Uuid, std::uint64_t>> got;
    for (const model::SignedEvent& e : desk()->history(id)) got.emplace_back(e.body.device_id, e.body.sequence);
    // The peer's 2 stands before its 1, and the stable sort by device alone keeps it so. If the
    // local id is the larger, the result is mine, peer 2, peer 1; otherwise mine comes last.
    std::vector<std::pair<base::Uuid, std::uint64_t>> want{{peer_->device(), 2}, {peer_->device(), 1},
                                                           {mine.body.device_id, mine.body.sequence}};
    // Device ids compare by their bytes, newest first.
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    EXPECT_EQ(got, want);
}

TEST_F(WithPeer, EmptyTrashKeepsATrashedContactInConflict) {
    const base::Uuid trashed = add(), disputed = add();
    // Read before the deletion, because the peer's correction must have the same parent as the
    // deletion. The two then stand side by side as heads, which is the conflict.
    const std::string root = open().view(disputed).heads().front();
    for (const base::Uuid& id : {trashed, disputed})
        open().create_event(id, model::Change::deletion(), open().view(id).heads());
    (void)peer_put(disputed, root, "2025-06-01T00:00:00Z", "kept there");
    ASSERT_TRUE(open().view(disputed).conflict);
    ASSERT_TRUE(open().view(disputed).deleted);
    Outcome o = run(R"({"command": "empty_trash"})");
    ASSERT_TRUE(o.ok) << o.message;
    // Only the undisputed contact counts. The one in conflict is passed over without failing the
    // command, unlike the incomplete entry in the earlier test.
    EXPECT_EQ(json::to_text(o.answer), R"({"erased":1})");
    EXPECT_NO_THROW((void)open().view(disputed));
}

}  // namespace
}  // namespace kelvorn::desktop::test
