// The programs, the gains and the spot marks follow confirmations that arrive
// without any contact changing: a QSL file accepted, a match confirmed, the
// grant of the device that signed a proof, the revocation of that device. Each
// leaves the facade's log cache value as it was, and each must still move the
// programs' log state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../support/claims.hpp"
#include "../support/collection.hpp"
#include "base/file.hpp"
#include "claim_store/claim_store.hpp"
#include "crypto/documents.hpp"
#include "desktop/programs/program_log.hpp"
#include "i18n/i18n.hpp"
#include "operating/operating.hpp"
#include "programs/programs.hpp"
#include "qsl_file/qsl_file.hpp"
#include "store/tables.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// Signs the pack made in file_program. Being fixed, it gives the program the same author in each
// run.
constexpr std::string_view AUTHOR_SECRET = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";

// Quotes and escapes a text so it can be spliced into a request, which matters for paths and for
// whole files with quotes or line breaks.
std::string json_string(std::string_view text) { return json::to_text(json::Value(text)); }

// Counts each worked call once, as confirmed only through a QSL file.
std::string file_program() {
    rules::RulePack p;
    p.format = "vizeroz/3";
    p.id = "files";
    p.name = "Files";
    p.version = 1;
    p.filter.confirmed_only = true;
    // A confirmed match earns credit under this channel too: the second row of the test raises the
    // score from 1 to 2 that way.
    p.filter.credit = {rules::Channel::qsl_file};
    // One point for each different remote call, so a second contact with the same station would
    // add nothing.
    p.scoring = rules::Scoring{1, {rules::Field::remote_call}, std::nullopt};
    p.requirements = rules::Requirements{10, {}, {}};
    // Taken before the pack is moved away in the next line, since it depends on the pack's format.
    const std::string_view tag = crypto::tag::rule_pack(p.format);
    return crypto::program_file_text(programs::SignedPack::create(std::move(p), AUTHOR_SECRET, tag));
}

class ProgramSources : public TwoStations {
protected:
    void SetUp() override {
        TwoStations::SetUp();
        {
            // The station the marks build their probe contact for.
            store::Store s = init();
            operating::Operating o;
            o.station_callsign = "SP1ABC";
            o.operator_ = "SP1ABC";
            o.band = "20m";
            o.mode = "FT8";
            s.set_operating(o);
        }
        open_both();
        // The keys are shared by the whole process, so they are reset before the install to keep
        // an earlier test from affecting this one.
        programs::KEYS.reset();
        const json::Value installed =
            run(R"({"command":"install_program","text":)" + json_string(file_program()) + R"(,"station_callsign":""})");
        // The digest and callsign come from the install's answer. key() relies on them, so no
        // request may use it before this line.
        program_ = json::read_content<programs::Program>(installed);
        run(R"({"command":"set_program_active",)" + key() + R"(,"active":true})");
    }
    // Returns two members without the surrounding braces, ready to be placed inside a larger
    // request object.
    std::string key() const {
        return R"("digest":")" + program_.digest + R"(","station_callsign":)" + json_string(program_.station_callsign);
    }
    base::Uuid add(std::string call) {
        const base::Uuid id = base::Uuid::v4();
        // The empty list says that the new contact follows no earlier event.
        d_->open().create_event(id, model::Change::put(collection_support::contact(std::move(call))), {});
        return id;
    }

    // The other station's reply to our QSL file of `ours`, accepted here.
    void accept_reply(const base::Uuid& ours) {
        // The same contact seen from the other side: the calls change places, so the two files can
        // be matched.
        model::Qso q = collection_support::contact("SP1ABC");
        q.station_callsign = "DL2XYZ";
        q.operator_ = "DL2XYZ";
        const base::Uuid theirs = base::Uuid::v4();
        other_->create_event(theirs, model::Change::put(q), {});
        const fs::path file = root_ / "ours.qsl";
        // First leg: our contact goes out as a file, and the other station previews it in its own
        // store before accepting.
        run(R"({"command":"export_qsl","ids":[")" + ours.to_string() + R"("],"path":)" + json_string(file.string()) + "}");
        const std::string text = base::read_file(file, qsl_file::MAX_BYTES);
        const qsl_file::Preview there = qsl_file::preview(*other_, text);
        // A selection joins the file's entry, by digest, to the local contact and the heads that
        // contact has now.
        const std::vector<qsl_file::Selection> chosen{
            {there.entries.at(0).digest, theirs, other_->raw_view(theirs).heads()}};
        (void)qsl_file::accept(*other_, text, chosen, true);
        // Second leg: the other station exports its own contact, which becomes the reply that
        // confirms ours.
        const std::string reply = json_string(qsl_file::export_file(*other_, std::vector<base::Uuid>{theirs}));
        const json::Value preview = run(R"({"command":"preview_qsl","text":)" + reply + "}");
        const json::Value& entry = preview.find("entries")->as_array().at(0);
        // Collects the heads of our contact as the preview showed them. The text starts as one
        // bracket, so a size above 1 means a head is already there and a comma is due: heads a and
        // b give [a,b].
        std::string heads = "[";
        for (const json::Value& v : entry.find("candidates")->as_array().at(0).find("variants")->as_array())
            heads += (heads.size() > 1 ? "," : "") + json::to_text(*v.find("head"));
        run(R"({"command":"accept_qsl","text":)" + reply + R"(,"selected":[{"digest":)" +
            json::to_text(*entry.find("digest")) + R"(,"qso":")" + ours.to_string() + R"(","expected_heads":)" + heads +
            R"(]}],"recognize":true})");
    }

    // What the row checks after its step.
    struct Seen {
        std::string digest;
        std::uint64_t score = 0;
        bool stale = false;
        std::string gain;     // reference_marks' verdict for the call
        std::string wait_in;  // spot_marks' programs still waiting for the call
    };
    // Reads everything the programs say about one call and checks on the way that the cached log
    // state and the command's report agree with a direct computation from the store. It also
    // evaluates the program, so calling it changes what a later stale check sees.
    Seen seen(std::string_view call) {
        Seen out;
        store::Store s = d_->open();
        const ProgramLog log = d_->log_state(s);
        out.digest = log.state().digest;
        // The state kept by the facade must equal one computed from the store now; a missed
        // confirmation would make them differ.
        EXPECT_EQ(log.state(), programs::log_state(s));
        // Must come before evaluate_program below, which brings the report up to date and would
        // hide a stale one.
        const json::Value cards = run(R"({"command":"programs"})");
        out.stale = cards.as_array().at(0).find("stale")->as_bool();
        // The draft uses the band and mode of the stored operating context. The first gain is the
        // right one because one program is installed and active.
        const json::Value gains = run(R"({"command":"reference_marks","references":[],"own":[],"draft":{"call":")" +
                                      std::string(call) + R"(","band":"20m","mode":"FT8"}})");
        out.gain = gains.find("gains")->as_array().at(0).find("gain")->as_string();
        const json::Value spots = run(R"({"command":"spot_marks","spots":[{"call":")" + std::string(call) +
                                      R"(","band":"20m","mode":"FT8"}]})");
        out.wait_in = json::to_text(*spots.as_array().at(0).find("wait_in"));
        // The command's report is the store's own evaluation, but for its time.
        programs::Report reported = json::read_content<programs::Report>(run(R"({"command":"evaluate_program",)" + key() + "}"));
        base::ManualClock clock(0);
        // find returns a pointer into this list, so the list has to stay alive until the
        // evaluation is done.
        const std::vector<programs::Program> list = programs::list(s);
        const programs::Program* listed = programs::find(list, program_.digest, program_.station_callsign);
        // Trimmed because the command's report is compared with it as text, and the two must have
        // the same form.
        programs::Report direct = programs::Report::trimmed(programs::evaluate(s, *listed, clock));
        // The manual clock stands at 0 while the command used its own, so the time is copied over
        // before the texts are compared.
        direct.calculated_at = reported.calculated_at;
        EXPECT_EQ(json::to_text(json::to_value(reported)), json::to_text(json::to_value(direct)));
        out.score = reported.evaluation.score;
        return out;
    }

    programs::Program program_;
};

TEST_F(ProgramSources, EveryConfirmationSourceMovesTheProgramsAtOnce) {
    const base::Uuid by_file = add("DL2XYZ");
    const base::Uuid by_match = add("OK1AAA");
    const base::Uuid by_second = add("G1AAA");
    const collection_support::PeerStation peer = collection_support::peer_station();

    // A second device of this collection signed a claim and a proof of G1AAA,
    // which count only once its grant is here.
    store::Identity second;
    // The secrets stay in the identity; the device record gets the matching public keys, and that
    // record is what the grant covers.
    second.signing_secret = crypto::random_key();
    second.transport_secret = crypto::random_key();
    second.device = model::Device{base::Uuid::v4(), "second", crypto::public_of(second.signing_secret.view()),
                                  crypto::x25519_public_of(second.transport_secret.view())};
    crypto::Signed<model::Grant> second_grant;
    std::string match_claim, match_peer;
    {
        store::Store s = d_->open();
        const model::Context context = s.context();
        const store::Identity own = s.identity();
        // Signed with this collection's own authority, but kept out of the store for now. It is
        // declared outside the block because the third row inserts it.
        second_grant = collection_support::grant(context.collection,
                                                 second.device, crypto::Signer::from_secret(own.authority_secret->view()));
        // The claim is issued in the name of the second device, with its grant passed in by hand
        // since the store does not hold it yet.
        const claim::LocalClaim theirs_local = claim::issue(s, by_second, {}, second, context, second_grant);
        (void)claim::link_peer(s, peer.identity, "peer");
        // The peer's mirrored claim is the other half of the match. Once it is confirmed, the
        // grant is all that G1AAA still lacks.
        const std::string digest = claim::import(s, collection_support::mirrored(theirs_local.envelope.claim.body, peer));
        (void)claim::confirm(s, std::vector<claim::LocalClaim>{theirs_local}, claim::peer_claims(s), second,
                             theirs_local.envelope.claim.body.claim_id, digest, {});
        // OK1AAA's own claim and the other station's, not yet confirmed.
        const claim::LocalClaim local = claim::issue(s, by_match, {});
        // Both ids are kept as text for the confirm_match request in the second row, which runs
        // after this store is closed.
        match_claim = local.envelope.claim.body.claim_id.to_string();
        match_peer = claim::import(s, collection_support::mirrored(local.envelope.claim.body, peer));
    }

    struct Row {
        std::string name;
        std::string call;
        std::function<void()> step;
        std::uint64_t score;
        std::string gain, wait_in;
    };
    // The rows build on each other, so their order fixes the scores. The file gives 1, the match 2
    // and the grant 3; the revocation takes G1AAA away again, which leaves 2 and puts the program
    // back among those waiting for that call.
    const std::vector<Row> rows = {
        {"accept_qsl", "DL2XYZ", [&] { accept_reply(by_file); }, 1, "done", "[]"},
        {"confirm_match", "OK1AAA",
         [&] {
             run(R"({"command":"confirm_match","claim":")" + match_claim + R"(","peer_claim":")" + match_peer + R"("})");
         },
         2, "done", "[]"},
        {"a grant", "G1AAA",
         [&] {
             store::Store s = d_->open();
             // Written directly to the table, as a grant that arrives without any change to a
             // contact.
             store::insert_json(s.connection(), store::Table::grants, second.device.id.to_string(), second_grant);
         },
         3, "done", "[]"},
        {"a revocation", "G1AAA", [&] { (void)d_->open().revoke(second.device.id); }, 2, "wait", R"(["Files"])"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Seen before = seen(row.call);
        EXPECT_FALSE(before.stale);  // evaluated just now
        // The verdict must differ before the step, or the check after it would pass without the
        // step having done anything.
        EXPECT_NE(before.gain, row.gain);
        row.step();
        store::Store s = d_->open();
        // Computed from the store itself, as the measure for both the facade's log here and the
        // digest seen later.
        const std::string store_digest = programs::log_state(s).digest;
        {
            const ProgramLog log = d_->log_state(s);
            EXPECT_EQ(log.state().digest, store_digest);
            // The step changed no contact, yet the state has to move, because the programs compare
            // digests to know that their reports are old.
            EXPECT_NE(log.state().digest, before.digest);
        }
        // Checked before the second seen, whose evaluation would clear the mark. That evaluation
        // is also what lets the next row start with a fresh report.
        EXPECT_TRUE(run(R"({"command":"programs"})").as_array().at(0).find("stale")->as_bool());
        const Seen after = seen(row.call);
        EXPECT_EQ(after.digest, store_digest);
        EXPECT_EQ(after.score, row.score);
        EXPECT_EQ(after.gain, row.gain);
        EXPECT_EQ(after.wait_in, row.wait_in);
    }
    (void)by_file;
}

}  // namespace
}  // namespace kelvorn::desktop::test
