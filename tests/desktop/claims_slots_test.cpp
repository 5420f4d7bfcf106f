// The claim, link and naming commands through the facade's own slots, on real
// stores of two stations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "../support/claims.hpp"
#include "../support/collection.hpp"
#include "../support/keyring_watch.hpp"
#include "claim_store/claim_store.hpp"
#include "i18n/i18n.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

using ::testing::HasSubstr;

// Fixture with one contact in our own logbook and a second station to exchange claims with.
// Commands go in as JSON text, and results are read back from a newly opened store.
class ClaimSlots : public TwoStations {
protected:
    void SetUp() override {
        TwoStations::SetUp();
        {
            // The block closes this store again before both stations are opened.
            store::Store s = init();
            contact_ = base::Uuid::v4();
            model::Qso q = collection_support::contact("DL2XYZ");
            q.mode = "CW";
            s.create_event(contact_, model::Change::put(q), {});
        }
        open_both();
        watch_keyring();
        // These suites start in Polish and say when they want English.
        i18n::set_english(false);
    }
    // Runs a command that should be refused and returns the full message, including the underlying
    // cause. "(answered)" means that it went through, so an unexpected success shows up as a plain
    // text mismatch.
    std::string failure(const std::string& text) {
        try {
            d_->execute(request(text));
        } catch (const Error& e) {
            return e.full_message();
        }
        return "(answered)";
    }
    // A claim's text is itself JSON with quotes and line breaks. Writing it as a JSON string
    // escapes them, so it can be placed inside a command.
    static std::string quoted(std::string_view text) { return json::to_text(json::Value(text)); }
    // SQL cannot bind a table name as a parameter, so the name is joined into the statement; pass
    // only fixed names.
    std::string count(std::string_view table) {
        return std::to_string(collection_support::count(d_->open().connection(),
                                                        "SELECT count(*) FROM " + std::string(table)));
    }
    // The other station's claim of the same contact, seen from its side.
    claim::LocalClaim their_claim() {
        // The mirror image of our contact: DL2XYZ is the station here and SP1ABC the call worked,
        // with the same mode, so that the two claims can be matched.
        const base::Uuid id = base::Uuid::v4();
        model::Qso q = collection_support::contact("SP1ABC");
        q.station_callsign = "DL2XYZ";
        q.operator_ = "DL2XYZ";
        q.mode = "CW";
        other_->create_event(id, model::Change::put(q), {});
        return claim::issue(*other_, id, {});
    }
    std::string their_identity() { return other_->context().authority; }

    // The id of our contact with DL2XYZ, made anew for each test.
    base::Uuid contact_;
};

TEST_F(ClaimSlots, IssueExportImportConfirm) {
    // Issue, with a grid typed with blanks around it.
    const json::Value snapshot =
        run(R"({"command": "issue_claim", "qso": ")" + contact_.to_string() + R"(", "grid": "  jo91 "})");
    EXPECT_EQ(json::to_text(snapshot), json::to_text(d_->snapshot()));
    // The lambda keeps the store open only while the claims are read.
    std::vector<claim::LocalClaim> locals = [&] {
        store::Store s = d_->open();
        return claim::local_claims(s);
    }();
    ASSERT_EQ(locals.size(), 1u);
    // The blanks are gone but the letters keep their case.
    EXPECT_EQ(locals[0].envelope.claim.body.station_context.grid, "jo91");
    // Blanks only, or none at all: no grid.
    run(R"({"command": "issue_claim", "qso": ")" + contact_.to_string() + R"(", "grid": "   "})");
    run(R"({"command": "issue_claim", "qso": ")" + contact_.to_string() + R"("})");
    {
        store::Store s = d_->open();
        for (const claim::LocalClaim& c : claim::local_claims(s)) {
            // The first claim does have a grid, so it is passed over.
            if (c != locals[0]) {
                EXPECT_EQ(c.envelope.claim.body.station_context.grid, std::nullopt);
            }
        }
    }

    // Export: the claim text as a JSON string.
    const base::Uuid& id = locals[0].envelope.claim.body.claim_id;
    const json::Value text = run(R"({"command": "export_claim", "claim": ")" + id.to_string() + R"("})");
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(text.as_string(), claim::claim_text(locals[0].envelope));
    // The loop ends with English switched on, and it stays on for the rest of this test. The
    // refusal for an unlinked identity reads the same in both languages, as the Polish part of the
    // refusals test shows.
    for (bool english : {false, true}) {
        i18n::set_english(english);
        EXPECT_EQ(failure(R"({"command": "export_claim", "claim": ")" + base::Uuid::v4().to_string() + R"("})"),
                  english ? "there is no such claim in this log" : "nie ma takiej deklaracji w tym logu");
    }

    // Import the other station's claim text, pasted with blank lines around it.
    const claim::LocalClaim theirs = their_claim();
    const std::string pasted = "\n\n  " + claim::claim_text(theirs.envelope) + "\n \n";
    // The text is read despite the blank lines, and the refusal comes from the missing link. The
    // same text is accepted once the station is linked.
    EXPECT_THAT(failure(R"({"command": "import_claim", "envelope": )" + quoted(pasted) + "}"),
                HasSubstr("claim identity is not linked"));
    run(R"({"command": "link_peer", "identity": " )" + their_identity() + R"( ", "label": "  Bravo  "})");
    {
        store::Store s = d_->open();
        // `linked_at` is set by the command and cannot be known here, so it is copied from the
        // result. What is really checked is that there is one link, with its identity and label
        // trimmed.
        EXPECT_EQ(claim::peer_links(s), (std::vector<claim::PeerLink>{{their_identity(), "Bravo", claim::peer_links(s)[0].linked_at}}));
    }
    run(R"({"command": "import_claim", "envelope": )" + quoted(pasted) + "}");
    // One row, so the refused import before the link left nothing behind.
    EXPECT_EQ(count("peer_claims"), "1");

    // Confirm: the digest with blanks around it finds the peer claim; without
    // `accepted` no divergence is accepted.
    const std::string digest = theirs.envelope.digest();
    run(R"({"command": "confirm_match", "claim": ")" + id.to_string() + R"(", "peer_claim": "  )" + digest + R"(  "})");
    EXPECT_EQ(count("proofs"), "1");
    // The peer claim is looked up by its digest; a random UUID matches none.
    EXPECT_EQ(failure(R"({"command": "confirm_match", "claim": ")" + id.to_string() + R"(", "peer_claim": ")" +
                      base::Uuid::v4().to_string() + R"("})"),
              "peer claim not found");
}

TEST_F(ClaimSlots, ConfirmAcceptsOnlyWhatItIsTold) {
    // The other station logged us as portable: the pair diverges in its calls.
    const base::Uuid id = base::Uuid::v4();
    // The suffix /P is the point of this test: our own call has none, so the two claims disagree
    // about it.
    model::Qso q = collection_support::contact("SP1ABC/P");
    q.station_callsign = "DL2XYZ";
    q.operator_ = "DL2XYZ";
    q.mode = "CW";
    other_->create_event(id, model::Change::put(q), {});
    const claim::LocalClaim theirs = claim::issue(*other_, id, {});
    // An empty label is allowed.
    run(R"({"command": "link_peer", "identity": ")" + their_identity() + R"(", "label": ""})");
    run(R"({"command": "import_claim", "envelope": )" + quoted(claim::claim_text(theirs.envelope)) + "}");
    run(R"({"command": "issue_claim", "qso": ")" + contact_.to_string() + R"("})");
    const base::Uuid own = [&] {
        store::Store s = d_->open();
        return claim::local_claims(s).at(0).envelope.claim.body.claim_id;
    }();
    // Left without its closing brace, so that each case below can end the object itself, with or
    // without an `accepted` part.
    const std::string base = R"({"command": "confirm_match", "claim": ")" + own.to_string() + R"(", "peer_claim": ")" +
                             theirs.envelope.digest() + R"(")";
    EXPECT_EQ(failure(base + "}"), "claims diverge in fields that were not explicitly accepted");
    // Accepting a difference in frequency does not cover one in the suffix.
    EXPECT_EQ(failure(base + R"(, "accepted": {"suffix": false, "frequency": true}})"),
              "claims diverge in fields that were not explicitly accepted");
    // A partial `accepted` is refused while the command is being read: both flags must be stated,
    // even the one that is false.
    EXPECT_THAT(failure(base + R"(, "accepted": {"suffix": true}})"), HasSubstr("missing field `frequency`"));
    run(base + R"(, "accepted": {"suffix": true, "frequency": false}})");
    store::Store s = d_->open();
    const std::vector<claim::ProofStatus> listed = claim::proofs(s);
    // Exactly one proof, so the three refused attempts stored none.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].proof.body.status, claim::MatchStatus::peer_candidate);
}

TEST_F(ClaimSlots, RefusalsAndTheirLanguages) {
    // Not a claim: the message in the page's language, the reader's error beneath.
    const std::string not_claim =
        "this does not look like a KELVorn claim; paste the whole text you received from the other station";
    const claim::LocalClaim theirs = their_claim();
    const std::string text = claim::claim_text(theirs.envelope);
    std::string extra = text;
    // Adds an unknown key just before the grant. The text stays valid JSON, so the refusal must
    // come from the strict reading of the fields.
    extra.insert(extra.find("\"grant\""), "\"extra\": 1,\n  ");
    json::Value one = json::Value::array();
    one.push(json::to_value(theirs.envelope.claim));
    json::Value three = one;
    three.push(json::to_value(theirs.envelope.grant));
    // Copied before the null is added, so `one` holds the claim, `two` the claim and the grant,
    // and `three` the same with a null after them. Only the pair is a readable claim.
    json::Value two = three;
    three.push(json::Value(nullptr));
    i18n::set_english(true);
    // Plain text, a claim cut in half, two claims in one paste, an unknown key, and arrays that
    // are too short and too long.
    for (const std::string& bad : {std::string("not json"), text.substr(0, text.size() / 2), text + "\n" + text, extra,
                                   json::to_text(one), json::to_text(three)}) {
        const std::string m = failure(R"({"command": "import_claim", "envelope": )" + quoted(bad) + "}");
        // Only the start is compared, up to the colon; the reader's own error follows it and
        // differs from case to case.
        EXPECT_THAT(m, ::testing::StartsWith(not_claim + ": ")) << bad;
    }
    i18n::set_english(false);
    EXPECT_THAT(failure(R"({"command": "import_claim", "envelope": "{}"})"),
                ::testing::StartsWith("to nie wygląda na deklarację KELVorn; wklej całą treść otrzymaną od "
                                      "korespondenta: missing field `claim`"));
    // The array of the two values reads like the object (and then needs a link).
    EXPECT_THAT(failure(R"({"command": "import_claim", "envelope": )" + quoted(json::to_text(two)) + "}"),
                HasSubstr("claim identity is not linked"));

    // A listener's logbook issues no claim, whatever the contact: nothing written.
    d_->open().write_setting("listener", "yes");
    // Compared as a count before and after, so a claim written in spite of the refusal would be
    // noticed.
    const std::string before = count("claims");
    i18n::set_english(true);
    EXPECT_THAT(failure(R"({"command": "issue_claim", "qso": ")" + contact_.to_string() + R"("})"),
                ::testing::StartsWith("Not in a listener's logbook"));
    EXPECT_EQ(count("claims"), before);

    // Links refuse our own identity; names are trimmed and bounded.
    EXPECT_EQ(failure(R"({"command": "link_peer", "identity": ")" + d_->open().context().authority +
                      R"(", "label": "x"})"),
              "cannot link your own identity as a peer");
    // A name of blanks only is empty once trimmed. The message is in English because the language
    // was switched for the listener check above.
    EXPECT_EQ(failure(R"({"command": "rename_device", "name": "   "})"), "enter a device name");
    run(R"({"command": "rename_device", "name": "  Shack  "})");
    store::Store s = d_->open();
    // The name is stored trimmed, under the id of this device.
    EXPECT_EQ(s.device_names().at(s.identity().device.id), "Shack");
}

}  // namespace
}  // namespace kelvorn::desktop::test
