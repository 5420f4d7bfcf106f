#include "projection/chain.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "model/event.hpp"
#include "projection/append.hpp"
#include "projection/graph.hpp"
#include "secure_store/memory.hpp"
#include "store/admission.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "../support/collection.hpp"
#include "../support/english.hpp"

namespace kelvorn::projection {
namespace {

using model::Change;
using model::EventType;
using testing_support::message_of;
using testing_support::run_bound;

using collection_support::lotw;

// 2025-03-01T18:04:05.750Z: the fraction must not reach the event time.
constexpr std::int64_t NOW = collection_support::NOW_MILLIS;

model::Qso qso(std::string call = "DL2XYZ") { return collection_support::contact(std::move(call)); }

// A profile that made its own collection, so it holds an identity, a context
// and its own grant, as a writing device does.
class ChainTest : public collection_support::WritingProfileTest {
protected:
    model::SignedEvent append(const base::Uuid& entity, EventType type, Change change,
                              std::vector<std::string> parents = {}) {
        return append_event(conn(), context_, *identity_, granted_, *clock_, entity, type, std::move(change),
                            std::move(parents));
    }

    // An event of this device made by hand, for refusals the chain writer
    // never produces.
    Incoming forged(std::uint64_t sequence, std::optional<std::string> previous, const base::Uuid& entity,
                    Change change, const crypto::Signer* signer = nullptr) {
        return collection_support::signed_incoming(
            signer ? *signer : *own_,
            collection_support::event_body({context_.collection, identity_->device.id, sequence, std::move(previous),
                                            std::string(collection_support::NOW_TEXT)},
                                           entity, EventType::qso_created, std::move(change)));
    }

    // Every row of every table, so that a refusal can be shown to leave nothing.
    std::string dump() {
        static constexpr const char* TABLES[] = {
            "meta",      "grants",  "revocations", "events",        "packs",         "views",
            "invites",   "peers",   "claims",      "peer_claims",   "peer_links",    "proofs",
            "links",     "peer_sync", "presets",   "settings",      "routes",        "nodes",
            "state_buckets", "confirmations"};
        return collection_support::dump_tables(conn(), {std::begin(TABLES), std::end(TABLES)});
    }
};

TEST_F(ChainTest, LinksFollowOneAnotherWithOneTimestamp) {
    sqlite::Transaction tx(conn());
    Chain chain(conn(), context_, *identity_, *clock_);
    EXPECT_FALSE(chain.link());
    const base::Uuid entity = base::Uuid::v4();
    chain.push(entity, EventType::qso_created, Change::put(qso()), {});
    clock_->advance(5000);
    chain.push(entity, EventType::qso_updated, Change::put(qso("DL3XYZ")), {chain.events()[0].digest});

    ASSERT_EQ(chain.events().size(), 2u);
    const Incoming& first = chain.events()[0];
    const Incoming& second = chain.events()[1];
    EXPECT_EQ(first.event.body.sequence, 1u);
    EXPECT_FALSE(first.event.body.previous_event_hash);
    EXPECT_EQ(second.event.body.sequence, 2u);
    EXPECT_EQ(second.event.body.previous_event_hash, first.digest);
    EXPECT_EQ(first.event.body.timestamp, "2025-03-01T18:04:05Z");
    EXPECT_EQ(second.event.body.timestamp, first.event.body.timestamp);
    for (const Incoming& item : chain.events()) {
        EXPECT_EQ(item.digest, model::event_digest(item.event));
        EXPECT_EQ(item.digest, crypto::hash_bytes(item.text));
        EXPECT_EQ(item.event.body.collection_id, context_.collection);
        EXPECT_EQ(item.event.body.device_id, identity_->device.id);
        EXPECT_NO_THROW(item.event.verify(identity_->device.signing_key, crypto::tag::event));
    }
    EXPECT_EQ(chain.link(), (ChainLink{identity_->device.id, 2, second.digest, first.digest}));
}

TEST_F(ChainTest, NewWriterContinuesFromTheCommittedLink) {
    const base::Uuid entity = base::Uuid::v4();
    const model::SignedEvent created = append(entity, EventType::qso_created, Change::put(qso()));
    const model::SignedEvent updated =
        append(entity, EventType::qso_updated, Change::put(qso("DL3XYZ")), {model::event_digest(created)});
    EXPECT_EQ(updated.body.sequence, 2u);
    EXPECT_EQ(updated.body.previous_event_hash, model::event_digest(created));
}

TEST_F(ChainTest, ConfirmQueuesUntilTheFirstInvalidConfirmation) {
    sqlite::Transaction tx(conn());
    Chain chain(conn(), context_, *identity_, *clock_);
    model::Confirmation bad = lotw();
    bad.channel = "no such channel";
    EXPECT_EQ(message_of([&] { chain.confirm(base::Uuid::v4(), {lotw(), bad}); }),
              "unknown confirmation channel");
    ASSERT_EQ(chain.events().size(), 1u);
    EXPECT_EQ(chain.events()[0].event.body.event_type, EventType::qso_confirmed);
    EXPECT_TRUE(chain.events()[0].event.body.parents.empty());
}

TEST_F(ChainTest, EventTimeIsWholeSecondsFlooredEvenBeforeTheEpoch) {
    EXPECT_EQ(event_timestamp(NOW), "2025-03-01T18:04:05Z");
    EXPECT_EQ(event_timestamp(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(event_timestamp(0), "1970-01-01T00:00:00Z");
}

TEST_F(ChainTest, RefusedAppendsLeaveEveryTableAsItWas) {
    const base::Uuid a = base::Uuid::v4();
    const base::Uuid b = base::Uuid::v4();
    const base::Uuid deleted = base::Uuid::v4();
    const std::string a1 = model::event_digest(append(a, EventType::qso_created, Change::put(qso())));
    (void)append(b, EventType::qso_created, Change::put(qso("OK1AB")));
    const std::string d1 = model::event_digest(append(deleted, EventType::qso_created, Change::put(qso("G4XYZ"))));
    const std::string d2 = model::event_digest(append(deleted, EventType::qso_deleted, Change::deletion(), {d1}));
    const ChainLink last = *last_link(conn(), identity_->device.id);
    const auto next = static_cast<std::uint64_t>(last.sequence) + 1;
    const crypto::Signer stranger =
        crypto::Signer::from_secret("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

    struct Refusal {
        const char* name;
        std::function<void()> append;
        const char* message;
    };
    const std::vector<Refusal> refusals = {
        {"put after delete",
         [&] { append(deleted, EventType::qso_updated, Change::put(qso("G4XYZ")), {d2}); },
         "tombstone requires explicit restore"},
        {"restore without delete", [&] { append(a, EventType::qso_restored, Change::restore(qso()), {a1}); },
         "restore without delete parent"},
        {"parent of another contact", [&] { append(b, EventType::qso_updated, Change::put(qso()), {a1}); },
         "parent belongs to different QSO"},
        {"second root", [&] { append(a, EventType::qso_created, Change::put(qso())); },
         "invalid or duplicate QSO creation"},
        {"chain gap",
         [&] {
             append_batch(conn(), context_, granted_, {forged(next + 1, last.digest, base::Uuid::v4(),
                                                              Change::put(qso()))},
                          true);
         },
         "invalid author chain"},
        {"reused event id",
         [&] {
             Incoming item = forged(next, last.digest, base::Uuid::v4(), Change::put(qso()));
             // Re-signed under the id of an event already in the log.
             model::Event body = item.event.body;
             body.event_id = node(conn(), a1)->event_id;
             const crypto::Signer own = crypto::Signer::from_secret(identity_->signing_secret.view());
             model::SignedEventText t = model::sign_event(own, std::move(body));
             Incoming again{std::move(t.envelope), crypto::hash_bytes(t.text), std::move(t.text), {}};
             append_batch(conn(), context_, granted_, {std::move(again)}, true);
         },
         "event UUID equivocation"},
        {"fork",
         [&] {
             append_batch(conn(), context_, granted_,
                          {forged(last.sequence, last.previous, base::Uuid::v4(), Change::put(qso()))}, true);
         },
         "replica sequence fork"},
        {"bad signature",
         [&] {
             append_batch(conn(), context_, granted_,
                          {forged(next, last.digest, base::Uuid::v4(), Change::put(qso()), &stranger)}, true);
         },
         "unexpected signing key"},
        {"unknown device",
         [&] {
             append_batch(conn(), context_, {}, {forged(next, last.digest, base::Uuid::v4(), Change::put(qso()))},
                          true);
         },
         "event author not authorized"},
        {"bad purge",
         [&] {
             Incoming item = forged(next, last.digest, a, Change::purge({}));
             model::Event body = item.event.body;
             body.event_type = EventType::qso_purged;
             body.parents = {a1};
             const crypto::Signer own = crypto::Signer::from_secret(identity_->signing_secret.view());
             model::SignedEventText t = model::sign_event(own, std::move(body));
             append_batch(conn(), context_, granted_,
                          {Incoming{std::move(t.envelope), crypto::hash_bytes(t.text), std::move(t.text), {}}}, true);
         },
         "invalid purge"},
    };
    for (const Refusal& r : refusals) {
        const std::string before = dump();
        EXPECT_EQ(message_of(r.append), r.message) << r.name;
        EXPECT_EQ(dump(), before) << r.name;
    }
    // The writer still works after every refusal: nothing half-open was left.
    EXPECT_EQ(append(a, EventType::qso_updated, Change::put(qso("DL3XYZ")), {a1}).body.sequence, next);
}

TEST_F(ChainTest, RevokedDeviceIsRefusedBeforeItWrites) {
    const crypto::Signed<model::Grant> own = store_->grant();
    EXPECT_NO_THROW(store_->authorize(own, identity_->device.transport_key));
    run_bound(conn(), "INSERT INTO revocations (id, json) VALUES (?, '{}')", {identity_->device.id.to_string()});
    // A refusal in the program's language, as the peer's notice of it says it,
    // not a fault of the program.
    const auto refusal = [&] {
        try {
            store_->authorize(own, identity_->device.transport_key);
        } catch (const Error& e) {
            return e;
        }
        return Error("(no error)");
    };
    const Error polish = refusal();
    EXPECT_EQ(polish.full_message(), "urządzenie zostało odłączone");
    EXPECT_FALSE(polish.has_marker(FAULT_MARKER));
    const kelvorn::test::InEnglish in_english;
    EXPECT_EQ(refusal().full_message(), "device revoked");
}

// Apply positions as a rebuild may leave them: dense, or with gaps.
TEST_F(ChainTest, EventLimitIsExactAcrossBatchesDenseOrSparse) {
    const kelvorn::test::InEnglish in_english;
    const auto node = [](int n) {
        NodeRow row;
        row.digest = testing_support::digest_in("ab", n);
        row.device_id = base::Uuid::v4();
        row.sequence = 1;
        row.entity_id = base::Uuid::v4();
        row.event_id = base::Uuid::v4();
        row.kind = "put";
        row.creation = true;
        row.valid = true;
        return row;
    };
    struct Step {
        std::vector<std::int64_t> ords;  // the batch's apply positions
        const char* message;             // at a limit of three
    };
    const std::vector<std::vector<Step>> histories = {
        {{{1}, ""}, {{2, 3}, ""}, {{4}, "collection event limit exceeded"}},
        {{{10}, ""}, {{500}, ""}, {{9000}, ""}, {{9001}, "collection event limit exceeded"}},
        {{{1, 2, 3, 4}, "collection event limit exceeded"}},
    };
    int n = 0;
    for (std::size_t h = 0; h < histories.size(); ++h) {
        conn().execute("DELETE FROM nodes");
        for (const Step& step : histories[h]) {
            sqlite::Transaction tx(conn());
            for (std::int64_t ord : step.ords) insert_node(conn(), node(++n), ord);
            EXPECT_EQ(message_of([&] { store::detail::check_event_limit(conn(), 3); }),
                      *step.message ? step.message : "(no error)")
                << "history " << h;
            if (!*step.message) tx.commit();
        }
    }
    EXPECT_NO_THROW(store::check_event_limit(conn()));

    // The room left is the same count seen from the other side: never below
    // nothing, however far past the limit a log has gone.
    conn().execute("DELETE FROM nodes");
    for (std::int64_t ord = 1; ord <= 5; ++ord) insert_node(conn(), node(++n), ord);
    const std::pair<std::int64_t, std::uint64_t> rooms[] = {{100, 95}, {6, 1}, {5, 0}, {4, 0}, {1, 0}, {0, 0}};
    for (const auto& [limit, room] : rooms) EXPECT_EQ(store::detail::room(conn(), limit), room) << limit;
}

}  // namespace
}  // namespace kelvorn::projection
