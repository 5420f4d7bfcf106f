// The receiving side on real stores: candidates, the preview and accept, with
// what each refusal leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::qsl_file {
namespace {

using namespace testing_support;
using Candidates = Files;
using PreviewFile = Files;
using Accept = Files;

// Each row alters a copy of a claim, a contact of B, or both, and asks is_candidate about the
// pair. Together the rows set out how far the two may differ before they stop being a match.
TEST_F(Candidates, OnlyExactFits) {
    model::Qso ours = contact("SP1ABC", "DL2XYZ");
    ours.mode = "SSB";
    ours.frequency_hz = 14'200'000;
    const base::Uuid a_id = add(*a_, ours);
    // Issued by the store to get a complete body. The rows may alter copies of it freely, as
    // is_candidate is given the body alone and no signature has to hold.
    const claim::QsoClaim phone = claim::issue(*a_, a_id, {}).envelope.claim.body;
    claim::QsoClaim cw = phone;
    // Mode, mode group and frequency are set together, because nothing here derives one from
    // another.
    cw.mode = "CW";
    cw.mode_group = claim::ModeGroup::CW;
    cw.frequency_hz = 14'025'000;
    struct Case {
        const char* what;
        const claim::QsoClaim* peer;
        std::function<void(claim::QsoClaim&)> claim_change;
        std::function<void(model::Qso&)> change;
        bool candidate;
    };
    // Generic, so the same lambda converts to both function types in Case.
    auto none = [](auto&) {};
    // The time limit is inclusive: 12:02:00 against 12:00:00 is 120 s and fits, 12:02:01 does not.
    // The frequency tolerance depends on the mode, since 1,500 Hz is too far for CW and close
    // enough for PHONE. Case is ignored in the mode, case and the space in the band, but USB is
    // not taken for SSB.
    const Case cases[] = {
        {"the mirror", &phone, none, none, true},
        {"portable suffix on our side", &phone, none, [](model::Qso& q) { q.call = "SP1ABC/P"; }, false},
        {"USB against SSB", &phone, [](claim::QsoClaim& c) { c.mode = "USB"; }, none, false},
        {"cw against CW", &cw, [](claim::QsoClaim& c) { c.mode = "cw"; },
         [](model::Qso& q) { q.mode = "CW"; q.frequency_hz = 14'025'000; }, true},
        {"CW 1,500 Hz apart", &cw, none, [](model::Qso& q) { q.mode = "CW"; q.frequency_hz = 14'026'500; }, false},
        {"PHONE 1,500 Hz apart", &phone, none, [](model::Qso& q) { q.frequency_hz = 14'201'500; }, true},
        {"no frequency on one side", &phone, none, [](model::Qso& q) { q.frequency_hz.reset(); }, true},
        {"120 s later", &phone, none, [](model::Qso& q) { q.start_utc = "2024-05-01T12:02:00Z"; }, true},
        {"121 s later", &phone, none, [](model::Qso& q) { q.start_utc = "2024-05-01T12:02:01Z"; }, false},
        {"20 M against 20m", &phone, [](claim::QsoClaim& c) { c.band = "20 M"; }, none, true},
        {"another band", &phone, none, [](model::Qso& q) { q.band = "40m"; q.frequency_hz = 7'100'000; }, false},
    };
    for (const Case& c : cases) {
        claim::QsoClaim peer = *c.peer;
        peer.issuer_identity = identity(*a_);
        c.claim_change(peer);
        model::Qso theirs = contact("DL2XYZ", "SP1ABC");
        theirs.mode = "SSB";
        theirs.frequency_hz = 14'200'000;
        c.change(theirs);
        const base::Uuid id = add(*b_, theirs);
        EXPECT_EQ(is_candidate(b_->raw_view(id), peer, identity(*b_), claim::default_profile()), c.candidate)
            << c.what;
        // Asked again in every row, so that those which fitted must stop fitting once the contact
        // is in the trash.
        trash(*b_, id);
        EXPECT_FALSE(is_candidate(b_->raw_view(id), peer, identity(*b_), claim::default_profile())) << c.what;
    }
}

TEST_F(PreviewFile, EntriesCandidatesAndRefusals) {
    const kelvorn::test::InEnglish in_english;
    const auto [a1, b1] = mirrored_pair("2024-05-01T12:00:00Z");
    const auto [a2, b2] = mirrored_pair("2024-05-01T13:00:00Z");
    // B has no mirror of this one, so its entry must be listed with no candidates instead of being
    // dropped.
    const base::Uuid lonely = add(*a_, contact("SP1ABC", "DL2XYZ", "2024-05-01T15:00:00Z"));
    const std::string text = export_file(*a_, std::vector<base::Uuid>{a1, a2, lonely});
    const Preview p = preview(*b_, text);
    EXPECT_EQ(p.identity, identity(*a_));
    EXPECT_FALSE(p.known);
    EXPECT_EQ(p.callsigns, std::vector<std::string>{"SP1ABC"});
    ASSERT_EQ(p.entries.size(), 3u);
    const Parsed parsed = parse(text);
    std::map<std::string, base::Uuid> expected{{"2024-05-01T12:00:00Z", b1}, {"2024-05-01T13:00:00Z", b2}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Entry& e = p.entries[i];
        EXPECT_EQ(e.digest, parsed.digests[i]);
        EXPECT_EQ(e.claim, parsed.file.claims[i].claim.body);
        const auto want = expected.find(e.claim.start_utc);
        if (want == expected.end()) {
            EXPECT_TRUE(e.candidates.empty());
        } else {
            ASSERT_EQ(e.candidates.size(), 1u);
            EXPECT_EQ(e.candidates[0], b_->view(want->second));
        }
    }
    // The given-views form answers the same as the store's views.
    const std::vector<model::QsoView> all = b_->views();
    // These point into all, which must stay alive and unresized until the call returns.
    std::vector<const model::QsoView*> pointers;
    for (const model::QsoView& v : all) pointers.push_back(&v);
    EXPECT_EQ(json::to_value(preview(*b_, text, pointers)), json::to_value(p));

    i18n::set_english(true);
    EXPECT_EQ(message_of([&] { (void)preview(*a_, text); }),
              "This file comes from your own log. Load the other station's reply.");
    i18n::set_english(false);
    // Made with false, this store has joined no collection, and preview reports that instead of an
    // empty result.
    store::Store lone = store::Store::init_with_secure_store(root_ / "lone", "lone", false, secure_);
    // The store's error beneath.
    EXPECT_EQ(message_of([&] { (void)preview(lone, text); }),
              "urządzenie nie dołączyło do wspólnego dziennika: missing metadata");
}

TEST_F(PreviewFile, AnEmptyLogListsEveryClaimWithoutCandidates) {
    const auto [a1, b1] = mirrored_pair();
    // The log is emptied by trashing its one contact, so preview must also pass over what is in
    // the trash.
    trash(*b_, b1);
    const Preview p = preview(*b_, export_file(*a_, std::vector<base::Uuid>{a1}));
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_TRUE(p.entries[0].candidates.empty());
}

// Checks preview's candidates against the plain method: ask is_candidate about each contact of B
// for each claim. Whatever shortcut preview takes may neither lose nor add one.
TEST_F(PreviewFile, TheIndexedSearchEqualsTheFullLoop) {
    std::mt19937 random(7);
    const char* calls[] = {"SP1ABC", "SP1ABC/P", "DL2XYZ", "G4ABC"};
    const char* bands[] = {"20m", "40m"};
    std::vector<base::Uuid> ours;
    for (int i = 0; i < 40; ++i) {
        // Minutes 0 to 5 crowd the starts into a span where several lie within 120 s of one
        // another, so a claim can have more than one candidate. The other random parts add near
        // misses.
        const std::string start = fmt::format("2024-05-01T12:{:02}:00Z", random() % 6);
        model::Qso theirs = contact(random() % 4 == 0 ? "DL2XYZ/P" : "DL2XYZ", calls[random() % 4], start);
        theirs.band = bands[random() % 2];
        (void)add(*b_, theirs);
        if (i < 20) ours.push_back(add(*a_, contact("SP1ABC", "DL2XYZ", start)));
    }
    const std::string text = export_file(*a_, ours);
    const Preview p = preview(*b_, text);
    const std::vector<model::QsoView> all = b_->views();
    const Parsed parsed = parse(text);
    std::size_t found = 0;
    for (std::size_t i = 0; i < parsed.file.claims.size(); ++i) {
        // Kept in the order of views(); the vectors are compared element by element, so preview
        // must list its candidates in that order too.
        std::vector<model::QsoView> loop;
        for (const model::QsoView& v : all)
            if (is_candidate(v, parsed.file.claims[i].claim.body, identity(*b_), claim::default_profile()))
                loop.push_back(v);
        EXPECT_EQ(p.entries[i].candidates, loop);
        found += loop.size();
    }
    // Without this the test would also pass if both sides found nothing.
    EXPECT_GT(found, 0u);
}

TEST_F(Accept, BothWaysLeaveCurrentProofs) {
    const auto [a1, b1] = mirrored_pair("2024-05-01T12:00:00Z");
    const auto [a2, b2] = mirrored_pair("2024-05-01T13:00:00Z");
    const std::string from_a = export_file(*a_, std::vector<base::Uuid>{a1, a2});
    const Preview p = preview(*b_, from_a);
    const std::vector<Selection> chosen = select_all(p);
    ASSERT_EQ(chosen.size(), 2u);
    const std::vector<base::Uuid> accepted = accept(*b_, from_a, chosen, true);
    EXPECT_EQ(accepted, (std::vector<base::Uuid>{chosen[0].qso, chosen[1].qso}));
    // Two claims from one identity make a single link. Accept also issues B's own claim for each
    // chosen contact, hence claims=2 beside peer_claims=2.
    EXPECT_EQ(counts(*b_), "links=1 claims=2 peer_claims=2 proofs=2 ");
    EXPECT_TRUE(preview(*b_, from_a).known);
    // Again: nothing added, the same answer, also once a contact holds a
    // confirmation of another kind, laid over its view but not over the record
    // its claim commits to.
    b_->confirm_contacts({{chosen[0].qso, collection_support::lotw()}});
    // False is enough now, because the first accept linked A's identity to this store.
    EXPECT_EQ(accept(*b_, from_a, select_all(preview(*b_, from_a)), false), accepted);
    EXPECT_EQ(counts(*b_), "links=1 claims=2 peer_claims=2 proofs=2 ");

    const std::string reply = export_file(*b_, accepted);
    // The reply uses the claims that accept issued, so exporting adds no rows.
    EXPECT_EQ(counts(*b_), "links=1 claims=2 peer_claims=2 proofs=2 ");
    const Preview back = preview(*a_, reply);
    const std::vector<Selection> back_chosen = select_all(back);
    ASSERT_EQ(back_chosen.size(), 2u);
    (void)accept(*a_, reply, back_chosen, true);
    // The listings of some contacts are the whole listings' rows of those contacts.
    edit(*b_, chosen[1].qso, [](model::Qso& q) { q.comment = "after"; });
    // The random id belongs to no contact, so the filter must ignore ids it does not find.
    const std::set<base::Uuid> some{chosen[1].qso, base::Uuid::v4()};
    std::vector<claim::ProofStatus> all_proofs = claim::proofs(*b_);
    std::erase_if(all_proofs, [&](const claim::ProofStatus& p) { return !some.contains(p.proof.body.qso_id); });
    EXPECT_EQ(claim::proofs(*b_, some), all_proofs);
    ASSERT_EQ(all_proofs.size(), 1u);
    // A comment plays no part in matching, yet changing it changes the record the claim commits
    // to, which is enough to make the proof no longer current.
    EXPECT_FALSE(all_proofs[0].current);
    std::vector<claim::LocalClaim> all_claims = claim::local_claims(*b_);
    std::erase_if(all_claims, [&](const claim::LocalClaim& c) { return !some.contains(c.qso_id); });
    EXPECT_EQ(claim::local_claims(*b_, some), all_claims);
    EXPECT_EQ(all_claims.size(), 1u);
    // Back to the earlier content: the loop below expects the proof to be current again, so
    // currency follows from the content and not from the number of edits.
    edit(*b_, chosen[1].qso, [](model::Qso& q) { q.comment.clear(); });

    for (store::Store* s : {&*a_, &*b_}) {
        const std::vector<claim::ProofStatus> proofs = claim::proofs(*s);
        ASSERT_EQ(proofs.size(), 2u);
        for (const claim::ProofStatus& proof : proofs) {
            EXPECT_TRUE(proof.current);
            EXPECT_EQ(proof.proof.body.status, claim::MatchStatus::peer_cryptographic_match);
        }
    }
}

TEST_F(Accept, RefusalsKeepNothing) {
    const kelvorn::test::InEnglish in_english;
    const auto [a1, b1] = mirrored_pair("2024-05-01T12:00:00Z");
    const auto [a2, b2] = mirrored_pair("2024-05-01T13:00:00Z");
    const std::string text = export_file(*a_, std::vector<base::Uuid>{a1, a2});
    const std::vector<Selection> all = select_all(preview(*b_, text));
    ASSERT_EQ(all.size(), 2u);
    const Selection& s = all[0];
    // Added to s, these two repeat a contact or a claim. Each also pairs a claim with the wrong
    // contact, and the table expects the duplicate to be reported, so that check comes first.
    Selection other_claim_same_qso{all[1].digest, s.qso, s.expected_heads};
    Selection same_claim_other_qso{s.digest, all[1].qso, all[1].expected_heads};
    Selection foreign{std::string(64, 'a'), s.qso, s.expected_heads};
    // A real contact of B with its true heads, but an hour away from the claim, so only the match
    // can fail.
    Selection wrong_qso{s.digest, all[1].qso, all[1].expected_heads};
    Selection missing{s.digest, base::Uuid::v4(), {}};
    // The right contact with heads it does not have, as if it had been edited since the preview.
    Selection stale{s.digest, s.qso, {std::string(64, 'b')}};
    struct Case {
        std::vector<Selection> selected;
        bool recognize;
        std::string message;
    };
    // The 251 copies of one selection are refused for their number, before the duplicates are
    // noticed; 250 at once are accepted, so that is the limit.
    const Case cases[] = {
        {{}, true, "Choose the QSOs to confirm."},
        {std::vector<Selection>(251, s), true, "Choose the QSOs to confirm."},
        {{s}, false, "First confirm who you received the file from."},
        {{s, other_claim_same_qso}, true, "One QSO can be chosen only once."},
        {{s, same_claim_other_qso}, true, "One QSO can be chosen only once."},
        {{foreign}, true, "The claim is not in the file."},
        {{wrong_qso}, true, "The QSO data does not match the claim."},
        {{missing}, true, "The QSO data does not match the claim."},
        {{stale}, true, "The QSO has changed. Load the file again."},
    };
    i18n::set_english(true);
    for (const Case& c : cases)
        EXPECT_EQ(message_of([&] { (void)accept(*b_, text, c.selected, c.recognize); }), c.message);
    i18n::set_english(false);
    // One check serves all rows, as they share B's store. Not even the link is kept, though most
    // rows pass recognize as true.
    EXPECT_EQ(counts(*b_), "links=0 claims=0 peer_claims=0 proofs=0 ");
}

TEST_F(Accept, APartialSelectionImportsOnlyTheChosen) {
    const auto [a1, b1] = mirrored_pair("2024-05-01T12:00:00Z");
    const auto [a2, b2] = mirrored_pair("2024-05-01T13:00:00Z");
    const std::string text = export_file(*a_, std::vector<base::Uuid>{a1, a2});
    const std::vector<Selection> all = select_all(preview(*b_, text));
    (void)accept(*b_, text, std::vector<Selection>{all[1]}, true);
    EXPECT_EQ(counts(*b_), "links=1 claims=1 peer_claims=1 proofs=1 ");
    // The other entry is offered anew.
    (void)accept(*b_, text, std::vector<Selection>{all[0]}, false);
    EXPECT_EQ(counts(*b_), "links=1 claims=2 peer_claims=2 proofs=2 ");
}

TEST_F(Accept, AnEditAfterThePreview) {
    const auto [a1, b1] = mirrored_pair();
    const std::string text = export_file(*a_, std::vector<base::Uuid>{a1});
    const std::vector<Selection> chosen = select_all(preview(*b_, text));
    ASSERT_EQ(chosen.size(), 1u);
    i18n::set_english(true);
    edit(*b_, b1, [](model::Qso& q) { q.comment = "edited"; });
    EXPECT_EQ(message_of([&] { (void)accept(*b_, text, chosen, true); }), "The QSO has changed. Load the file again.");
    // The heads are stale here as well, but the mismatch is what gets reported, so the data is
    // compared before the heads.
    edit(*b_, b1, [](model::Qso& q) { q.band = "40m"; q.frequency_hz = 7'025'000; });
    EXPECT_EQ(message_of([&] { (void)accept(*b_, text, chosen, true); }), "The QSO data does not match the claim.");
    i18n::set_english(false);
    EXPECT_EQ(counts(*b_), "links=0 claims=0 peer_claims=0 proofs=0 ");
}

TEST_F(Accept, ALongLabelIsCutAtSixtyFourBytes) {
    std::vector<base::Uuid> ours;
    for (int i = 1; i <= 6; ++i) {
        const std::string own = fmt::format("SP1ABC/QRP{:02}", i);  // 12 bytes
        const std::string start = fmt::format("2024-05-01T1{}:00:00Z", i);
        ours.push_back(add(*a_, contact(own, "DL2XYZ", start)));
        (void)add(*b_, contact("DL2XYZ", own, start));
    }
    const std::string text = export_file(*a_, ours);
    const std::vector<Selection> chosen = select_all(preview(*b_, text));
    ASSERT_EQ(chosen.size(), 6u);
    (void)accept(*b_, text, chosen, true);
    const std::vector<claim::PeerLink> links = claim::peer_links(*b_);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].label.size(), 64u);
    // Six calls of 12 bytes and five separators of 2 make 72 + 10 = 82. Four calls with their
    // separators take 56, so 64 bytes end inside the fifth, after "SP1ABC/Q".
    const std::string joined =
        "SP1ABC/QRP01, SP1ABC/QRP02, SP1ABC/QRP03, SP1ABC/QRP04, SP1ABC/QRP05, SP1ABC/QRP06";
    ASSERT_EQ(joined.size(), 82u);
    EXPECT_EQ(links[0].label, joined.substr(0, 64));
}

TEST(LinkLabel, StepsBackOverContinuationBytes) {
    // 63 + 2 = 65 bytes. A cut at 64 would split the two-byte character and leave a lone lead
    // byte, so the cut moves back to 63.
    const std::vector<std::string> calls{std::string(63, 'A') + "\xC5\x82"};
    EXPECT_EQ(link_label(calls), std::string(63, 'A'));
    EXPECT_EQ(link_label(std::vector<std::string>{"A", "B"}), "A, B");
}

}  // namespace
}  // namespace kelvorn::qsl_file
