// Matching own claims against peer claims: the pair test, the divergences and
// the verdicts, and the indexed match against the plain loop over every pair.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "claim/match.hpp"
#include "support.hpp"

namespace kelvorn::claim {
namespace {

using namespace testing_support;

// Matching reads bodies and digests only: the envelopes need no signature.
ClaimEnvelope unsigned_envelope(QsoClaim c) {
    // The claim is moved into the body and the grant is a default one, so two envelopes made here
    // differ only by their claims.
    return ClaimEnvelope{crypto::Signed<QsoClaim>{std::move(c), "", ""},
                         crypto::Signed<model::Grant>{model::Grant{}, "", ""}};
}
// Every claim made without the second argument carries the same QSO id, so rows of different local
// claims are told apart by claim id and digest, not by `qso_id`.
LocalClaim local_of(QsoClaim c, const char* qso = "77777777-7777-4777-8777-777777777777") {
    return LocalClaim{unsigned_envelope(std::move(c)), base::Uuid::parse(qso), std::string(64, 'a')};
}
// The number is padded with zeros to the 12 digits of the last group: 2 gives
// 00000000-0000-4000-8000-000000000002. That is 36 characters, and the 37th byte holds the
// terminator.
base::Uuid id_of(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return base::Uuid::parse(text);
}

// One row of the table below. `change` gets both claims because some rows must alter the local
// side too. In `divergence` the first flag is the suffix and the second the frequency.
struct Pair {
    const char* what;
    std::function<void(QsoClaim& local, QsoClaim& peer)> change;
    bool candidate;
    Divergence divergence;  // when a candidate
};

TEST(PairTest, EdgesOfEveryTest) {
    const MatchProfile profile = default_profile();
    // The time rows fix the window's edge: 120 s and 120.9 s pass and 121 s fails, before as well
    // as after the local time. The difference thus counts in whole seconds with the fraction
    // dropped.
    const std::vector<Pair> cases = {
        {"mirrored", [](QsoClaim&, QsoClaim&) {}, true, {}},
        {"120 s apart", [](QsoClaim&, QsoClaim& p) { p.start_utc = "2024-05-01T12:02:00Z"; }, true, {}},
        {"121 s apart", [](QsoClaim&, QsoClaim& p) { p.start_utc = "2024-05-01T12:02:01Z"; }, false, {}},
        {"120.9 s later", [](QsoClaim&, QsoClaim& p) { p.start_utc = "2024-05-01T12:02:00.9Z"; }, true, {}},
        {"120.9 s earlier", [](QsoClaim&, QsoClaim& p) { p.start_utc = "2024-05-01T11:57:59.1Z"; }, true, {}},
        {"121.0 s earlier", [](QsoClaim&, QsoClaim& p) { p.start_utc = "2024-05-01T11:57:59Z"; }, false, {}},
        {"one identity", [](QsoClaim& l, QsoClaim& p) { p.issuer_identity = l.issuer_identity; }, false, {}},
        {"peer portable", [](QsoClaim&, QsoClaim& p) { p.issuer_callsign = "DL2XYZ/P"; }, true, {true, false}},
        {"peer names us portable", [](QsoClaim&, QsoClaim& p) { p.counterparty_callsign = "SP1ABC/P"; }, true,
         {true, false}},
        {"case and blanks only", [](QsoClaim&, QsoClaim& p) { p.counterparty_callsign = " sp1abc "; }, true, {}},
        {"another station", [](QsoClaim&, QsoClaim& p) { p.issuer_callsign = "DL2XYY"; }, false, {}},
        {"bands that normalise alike", [](QsoClaim&, QsoClaim& p) { p.band = " 20 M"; }, true, {}},
        {"bands that do not", [](QsoClaim&, QsoClaim& p) { p.band = "20\tm"; }, false, {}},
        {"PHONE against DATA",
         [](QsoClaim& l, QsoClaim& p) {
             // Both sides get the same mode text and only the local group becomes PHONE, so it is
             // the group that keeps the two apart.
             l.mode = p.mode = "SSB";
             l.mode_group = ModeGroup::PHONE;
         },
         false, {}},
        {"PHONE 4000 Hz apart",
         [](QsoClaim& l, QsoClaim& p) {
             l.mode = p.mode = "SSB";
             l.mode_group = p.mode_group = ModeGroup::PHONE;
             // The sample claim has a frequency, so it can be dereferenced here. This distance is
             // within tolerance for PHONE; the next row has the same distance for CW and diverges.
             p.frequency_hz = *l.frequency_hz + 4000;
         },
         true, {}},
        {"CW 4000 Hz apart",
         [](QsoClaim& l, QsoClaim& p) {
             l.mode_group = p.mode_group = ModeGroup::CW;
             // Here the peer lies below the local frequency, at 14,070,000 against 14,074,000 Hz;
             // the other distance rows put it above.
             p.frequency_hz = *l.frequency_hz - 4000;
         },
         true, {false, true}},
        {"CW exactly 1000 Hz apart",
         [](QsoClaim& l, QsoClaim& p) {
             l.mode_group = p.mode_group = ModeGroup::CW;
             // The limit itself still belongs to the tolerance: a distance of exactly 1000 Hz is
             // no divergence.
             p.frequency_hz = *l.frequency_hz + 1000;
         },
         true, {}},
        {"IMAGE 5001 Hz apart",
         [](QsoClaim& l, QsoClaim& p) {
             l.mode_group = p.mode_group = ModeGroup::IMAGE;
             // A frequency out of tolerance does not end the candidacy. The pair stays a candidate
             // and only the frequency flag is set.
             p.frequency_hz = *l.frequency_hz + 5001;
         },
         true, {false, true}},
        {"no peer frequency, far modes",
         [](QsoClaim& l, QsoClaim& p) {
             // With one frequency missing there is nothing to compare, so even 1 Hz on the local
             // side gives no frequency divergence.
             p.frequency_hz.reset();
             l.frequency_hz = 1;
         },
         true, {}},
        {"unreadable peer time on another band",
         [](QsoClaim&, QsoClaim& p) {
             // The band already rules the pair out, so the time is not read; reading "never" would
             // throw and end the test case.
             p.band = "40m";
             p.start_utc = "never";
         },
         false, {}},
    };
    for (const Pair& c : cases) {
        // Each row starts from a fresh pair, and the peer is mirrored before the change, so a
        // change to one side is a real difference between the two.
        QsoClaim local = claim_of();
        QsoClaim peer = mirror_of(local);
        c.change(local, peer);
        EXPECT_EQ(is_candidate(local, peer, profile), c.candidate) << c.what;
        // The divergence is compared only for candidates; in the other rows the last column is a
        // filler.
        if (c.candidate) {
            EXPECT_EQ(divergence(local, peer, profile), c.divergence) << c.what;
        }
    }
    // A time that cannot be read ends the test only when the five before it pass;
    // the local one is read first.
    QsoClaim local = claim_of();
    QsoClaim peer = mirror_of(local);
    // This is the same instant as the sample's start, but written with an offset instead of Z, and
    // that spelling alone is refused.
    peer.start_utc = "2024-05-01T12:00:00+00:00";
    EXPECT_EQ(outer_message_of([&] { is_candidate(local, peer, profile); }), "timestamps must end in Z");
    // Now both times are unreadable, each with its own message. Getting the message of the local
    // one shows which is read first.
    local.start_utc = "2024-05-01";
    EXPECT_EQ(outer_message_of([&] { is_candidate(local, peer, profile); }), "premature end of input");
}

TEST(MatchClaims, Verdicts) {
    const MatchProfile profile = default_profile();
    const QsoClaim mine = claim_of();
    const QsoClaim theirs = mirror_of(mine);
    // Only this copy gets a claim id of its own. The portable one below keeps the id of `theirs`,
    // so where those two are matched together they count as two candidates in spite of the equal
    // id.
    QsoClaim theirs_later = theirs;
    theirs_later.claim_id = id_of(2);
    theirs_later.start_utc = "2024-05-01T12:01:00Z";
    QsoClaim theirs_portable = theirs;
    theirs_portable.issuer_callsign = "DL2XYZ/P";

    // One strong, unshared candidate.
    {
        const std::vector<LocalClaim> locals{local_of(mine)};
        const std::vector<ClaimEnvelope> peers{unsigned_envelope(theirs)};
        const std::vector<MatchOutcome> rows = match_claims(locals, peers, profile);
        ASSERT_EQ(rows.size(), 1u);
        // The strongest verdict needs three things at once: a single candidate, no divergence, and
        // no other local claim that has the same candidate.
        EXPECT_EQ(rows[0].status, MatchStatus::peer_cryptographic_match);
        EXPECT_EQ(rows[0].claim_id, mine.claim_id);
        EXPECT_EQ(rows[0].claim_digest, locals[0].envelope.digest());
        EXPECT_EQ(rows[0].qso_id, locals[0].qso_id);
        ASSERT_EQ(rows[0].candidates.size(), 1u);
        const Candidate& c = rows[0].candidates[0];
        EXPECT_EQ(c.peer_claim_digest, peers[0].digest());
        EXPECT_EQ(c.peer_identity, theirs.issuer_identity);
        EXPECT_EQ(c.peer_callsign, "DL2XYZ");
        EXPECT_EQ(c.start_utc, theirs.start_utc);
        EXPECT_TRUE(c.strong);
    }
    // One that diverges.
    {
        const std::vector<MatchOutcome> rows =
            match_claims(std::vector{local_of(mine)}, std::vector{unsigned_envelope(theirs_portable)}, profile);
        ASSERT_EQ(rows.size(), 1u);
        // The suffix alone makes the candidate weak, which lowers the verdict although the
        // candidate is single and unshared.
        EXPECT_EQ(rows[0].status, MatchStatus::peer_candidate);
        EXPECT_EQ(rows[0].candidates[0].divergence, (Divergence{true, false}));
        EXPECT_FALSE(rows[0].candidates[0].strong);
    }
    // Two candidates, listed in the order given: ambiguous whatever their strength.
    {
        // The weak candidate is given first, so a match that sorted by strength would fail the
        // order checks below.
        const std::vector<MatchOutcome> rows = match_claims(
            std::vector{local_of(mine)}, std::vector{unsigned_envelope(theirs_portable), unsigned_envelope(theirs)},
            profile);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, MatchStatus::peer_candidate_ambiguous);
        ASSERT_EQ(rows[0].candidates.size(), 2u);
        EXPECT_EQ(rows[0].candidates[0].peer_callsign, "DL2XYZ/P");
        EXPECT_EQ(rows[0].candidates[1].peer_callsign, "DL2XYZ");
    }
    // Two local claims sharing one candidate: both ambiguous.
    {
        QsoClaim mine_again = mine;
        // A new id on an otherwise equal claim. Each of the two has just one candidate, but that
        // candidate is counted twice, and neither may claim it.
        mine_again.claim_id = id_of(3);
        const std::vector<MatchOutcome> rows =
            match_claims(std::vector{local_of(mine), local_of(mine_again)}, std::vector{unsigned_envelope(theirs)},
                         profile);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].status, MatchStatus::peer_candidate_ambiguous);
        EXPECT_EQ(rows[1].status, MatchStatus::peer_candidate_ambiguous);
        EXPECT_EQ(rows[1].claim_id, mine_again.claim_id);
    }
    // No candidate, no row; nothing to match, nothing listed.
    {
        QsoClaim elsewhere = theirs;
        elsewhere.band = "40m";
        EXPECT_TRUE(match_claims(std::vector{local_of(mine)}, std::vector{unsigned_envelope(elsewhere)}, profile).empty());
        // The element types are spelled out for the empty vectors, since there is no element to
        // deduce them from.
        EXPECT_TRUE(match_claims(std::vector{local_of(mine)}, std::vector<ClaimEnvelope>{}, profile).empty());
        EXPECT_TRUE(match_claims(std::vector<LocalClaim>{}, std::vector{unsigned_envelope(theirs)}, profile).empty());
    }
    // An unreadable time ends the match only for a pair that otherwise fits.
    {
        // Built from the later claim, so its time would be within the window if it were spelled
        // with Z. The copy on 40m fails on the band before the time is read.
        QsoClaim broken = theirs_later;
        broken.start_utc = "2024-05-01T12:01:00+00:00";
        QsoClaim broken_elsewhere = broken;
        broken_elsewhere.band = "40m";
        EXPECT_EQ(match_claims(std::vector{local_of(mine)}, std::vector{unsigned_envelope(broken_elsewhere)}, profile)
                      .size(),
                  0u);
        // A good candidate stands first in the list, yet the bad time behind it ends the whole
        // call: no partial result comes back and the peer is not skipped.
        EXPECT_EQ(outer_message_of([&] {
                      match_claims(std::vector{local_of(mine)},
                                   std::vector{unsigned_envelope(theirs), unsigned_envelope(broken)}, profile);
                  }),
                  "timestamps must end in Z");
    }
}

// The plain loop over every pair, as the rule is written.
std::vector<MatchOutcome> every_pair(const std::vector<LocalClaim>& locals, const std::vector<ClaimEnvelope>& peers,
                                     const MatchProfile& profile) {
    // `lists[l]` holds the indices of the peers that fit local claim l, and `shared[p]` counts the
    // local claims that peer p fits. Both must be complete before the first verdict, since a later
    // local claim can still make an earlier one ambiguous.
    std::vector<std::vector<std::size_t>> lists(locals.size());
    std::vector<int> shared(peers.size());
    // Peers are walked in ascending order for each local claim, which puts the candidates of a row
    // in the order the peers were given.
    for (std::size_t l = 0; l < locals.size(); ++l)
        for (std::size_t p = 0; p < peers.size(); ++p)
            if (is_candidate(locals[l].envelope.claim.body, peers[p].claim.body, profile)) {
                lists[l].push_back(p);
                ++shared[p];
            }
    std::vector<MatchOutcome> out;
    for (std::size_t l = 0; l < locals.size(); ++l) {
        if (lists[l].empty()) continue;
        // A row starts as ambiguous and keeps that unless the test after the loop finds its
        // candidate to be single and unshared.
        MatchOutcome row{locals[l].envelope.claim.body.claim_id, locals[l].envelope.digest(), locals[l].qso_id,
                         MatchStatus::peer_candidate_ambiguous, {}};
        for (std::size_t p : lists[l]) {
            const QsoClaim& peer = peers[p].claim.body;
            const Divergence d = divergence(locals[l].envelope.claim.body, peer, profile);
            row.candidates.push_back(Candidate{peers[p].digest(), peer.issuer_identity, peer.issuer_callsign,
                                               peer.start_utc, d, !d.suffix && !d.frequency});
        }
        // Two local claims that both fit peer 0 give `shared[0]` = 2, so both rows stay ambiguous
        // though each list has length 1. Index 0 exists because rows with an empty list were
        // passed over above.
        if (lists[l].size() == 1 && shared[lists[l][0]] == 1)
            row.status = row.candidates[0].strong ? MatchStatus::peer_cryptographic_match : MatchStatus::peer_candidate;
        out.push_back(std::move(row));
    }
    return out;
}

TEST(MatchClaims, IndexedEqualsEveryPair) {
    // The seed is fixed, the standard fixes the output of this engine, and `pick` takes a plain
    // remainder instead of a library distribution. The sample is therefore the same on every run,
    // and a failure can be repeated.
    std::mt19937_64 rng(20240501);
    auto pick = [&](auto n) { return static_cast<std::size_t>(rng() % n); };
    // SP1ABC and SP1ABD differ in the last letter only, so near misses occur beside true matches.
    const char* calls[] = {"SP1ABC", "DL2XYZ", "OK1AA", "G3BB", "F4CC", "SP1ABD"};
    const char* forms[] = {"{}", "{}/P", "EA8/{}", " {} ", "{}/MM", "q/{}"};
    const char* bands[] = {"20m", "20M", " 20 m", "40m", "70CM", "70cm"};
    const char* modes[] = {"FT8", "CW", "SSB", "RTTY", "USB"};
    const std::string ids[] = {public_of(AUTHORITY_A), public_of(AUTHORITY_B), public_of(DEVICE_B)};
    auto form = [&](const char* call) {
        std::string f = forms[pick(std::size(forms))];
        // Each form must hold the two characters {} once; they are replaced by the call, so
        // "EA8/{}" with G3BB gives "EA8/G3BB".
        const std::size_t at = f.find("{}");
        f.replace(at, 2, call);
        // The calls are in capitals already, so in practice this touches only the q of "q/{}". A
        // random number is drawn only for a small letter, as the conditions are tested from left
        // to right.
        for (char& c : f)
            if (c >= 'a' && c <= 'z' && pick(2)) c = static_cast<char>(c - 'a' + 'A');
        return f;
    };
    auto claim = [&](int n) {
        QsoClaim c = claim_of();
        c.claim_id = id_of(n);
        // Both sides draw from the same three identities, so pairs with one identity on both sides
        // occur and must be left out.
        c.issuer_identity = ids[pick(3)];
        const std::size_t a = pick(std::size(calls));
        std::size_t b = pick(std::size(calls));
        // A claim never names the same call on both sides: on a tie the next call is taken, and
        // index 5 wraps round to 0.
        if (b == a) b = (a + 1) % std::size(calls);
        c.issuer_callsign = form(calls[a]);
        c.counterparty_callsign = form(calls[b]);
        c.band = bands[pick(std::size(bands))];
        c.mode = modes[pick(std::size(modes))];
        // The group is derived from the mode just drawn, so the two always agree.
        c.mode_group = mode_group(c.mode);
        // Around the window's edge: 0 to 125 s from one of a few minutes, with fractions.
        const std::size_t minute = pick(4), second = pick(126), tenth = pick(10);
        char t[40];
        // The base minutes are 0, 2, 4 or 6, and up to 125 s are added: `minute` 3 with `second`
        // 125 gives 12:08:05. Bases 120 s apart make differences close to the window's edge
        // frequent.
        std::snprintf(t, sizeof t, "2024-05-01T12:%02zu:%02zu.%zuZ", minute * 2 + second / 60, second % 60, tenth);
        c.start_utc = t;
        if (pick(4) == 0)
            c.frequency_hz.reset();
        else
            c.frequency_hz = 14'074'000 + pick(12) * 1000;
        return c;
    };
    std::vector<LocalClaim> locals;
    std::vector<ClaimEnvelope> peers;
    for (int i = 0; i < 2000; ++i) locals.push_back(local_of(claim(i)));
    // Peer ids start at 10000, clear of the local ids 0 to 1999. Both lists draw from one
    // generator, so changing the number of local claims changes the peers as well.
    for (int i = 0; i < 2000; ++i) peers.push_back(unsigned_envelope(claim(10000 + i)));
    const MatchProfile profile = default_profile();
    const std::vector<MatchOutcome> indexed = match_claims(locals, peers, profile);
    const std::vector<MatchOutcome> plain = every_pair(locals, peers, profile);
    // Comparing the vectors also compares the order of the rows and of the candidates in each row.
    EXPECT_EQ(indexed, plain);
    // The same claims listed with their digests made once, as the claims view
    // holds them, match alike.
    std::vector<std::string> digests;
    // Digests of the local claims come first and those of the peers after them, so peer i is found
    // at `locals.size() + i`.
    for (const LocalClaim& c : locals) digests.push_back(c.envelope.digest());
    for (const ClaimEnvelope& e : peers) digests.push_back(e.digest());
    // The entries point into the bodies held by `locals` and `peers`, so those vectors must
    // neither grow nor go away while the lists are in use.
    std::vector<ListedClaim> listed_locals, listed_peers;
    for (std::size_t i = 0; i < locals.size(); ++i)
        listed_locals.push_back({&locals[i].envelope.claim.body, digests[i], locals[i].qso_id, locals[i].salt});
    for (std::size_t i = 0; i < peers.size(); ++i)
        listed_peers.push_back({&peers[i].claim.body, digests[locals.size() + i], {}, {}});
    EXPECT_EQ(match_listed(listed_locals, listed_peers, profile), plain);
    // The sample holds every kind of verdict, shared candidates included.
    std::size_t kinds[3] = {};
    // The status serves as an index, so the array needs a slot for every value of the enum; a
    // fourth status would need a longer array.
    for (const MatchOutcome& r : indexed) ++kinds[static_cast<int>(r.status)];
    // Without these checks a change to the sample could leave a verdict out, and the comparisons
    // above would still pass.
    EXPECT_GT(kinds[0], 0u);
    EXPECT_GT(kinds[1], 0u);
    EXPECT_GT(kinds[2], 0u);
}

}  // namespace
}  // namespace kelvorn::claim
